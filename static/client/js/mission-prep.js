// Mission preparation.
