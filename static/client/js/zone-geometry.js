// Geometry of the tactical zones.
