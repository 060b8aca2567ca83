// Mission route on the map.
