// The zone store and its offline outbox.
