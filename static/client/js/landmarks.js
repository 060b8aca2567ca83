// Landmark catalogue (day marks and lights).
