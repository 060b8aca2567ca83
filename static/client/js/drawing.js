// Drawing zones on the map, by hand and from coordinates.
