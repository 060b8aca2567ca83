// Photos attached to a track.
