// Shared page state and the header's UTC clock. The globals are top-level bindings of a classic
// script: every script sees them by name, none is a property of the global object.

let currentView = 'map';
let config = {};
let ownship = { position: { latitude: 48.35, longitude: -4.55, speed_knots: null, course_deg: null } };
let tracks = {};
let clients = {};
let messages = [];
let mapMarkers = {};
let infraMarkers = [];
let showTrails = true;
let selectedChatChannel = 'GENERAL';

// Origin of positions entered as a bearing and a distance: the own unit.
function radarOriginPosition() {
  return ownship.position;
}

// "HH:MM:SS UTC", cut from the UTC date text "Wed, 16 Dec 2026 09:05:03 GMT".
function updateClock() {
  const el = document.getElementById('clock');
  if (el) el.textContent = new Date().toUTCString().slice(17, 25) + ' UTC';
}

updateClock();
setInterval(updateClock, 1000);
