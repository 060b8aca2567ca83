// Mission waypoints and tide.
