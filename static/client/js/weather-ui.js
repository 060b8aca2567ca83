// Weather controls and time bar.
