// Tracks on the map, the track list and the track form.
