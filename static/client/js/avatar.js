// The account's picture: resizing, sending and removing it.
