// Tactical zones on the map.
