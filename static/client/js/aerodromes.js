// Aerodromes and heliports layer.
