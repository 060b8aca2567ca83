// Measurement of distance and bearing between two points.
