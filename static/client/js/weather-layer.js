// Weather grid layer.
