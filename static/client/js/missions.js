// Missions window and list.
