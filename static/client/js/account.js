// The signed-in COP account, its channels, units, bubbles and role.
