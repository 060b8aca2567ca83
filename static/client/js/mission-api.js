// Mission client: calls of the relayed mission routes.
