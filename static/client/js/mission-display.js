// Display of the sent mission on the map.
