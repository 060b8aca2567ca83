// A position computed from a bearing and a distance off the own unit (the track form's
// "Depuis mon radar" block), along a great circle.

const EARTH_RADIUS_NM = 3440.065;

function destinationPoint(origin, bearingDeg, distanceNm) {
  const rad = Math.PI / 180;
  const phi1 = origin.latitude * rad;
  const lambda1 = origin.longitude * rad;
  const theta = bearingDeg * rad;
  const delta = distanceNm / EARTH_RADIUS_NM;
  const phi2 = Math.asin(Math.sin(phi1) * Math.cos(delta) + Math.cos(phi1) * Math.sin(delta) * Math.cos(theta));
  const lambda2 =
    lambda1 +
    Math.atan2(Math.sin(theta) * Math.sin(delta) * Math.cos(phi1), Math.cos(delta) - Math.sin(phi1) * Math.sin(phi2));
  return { latitude: phi2 / rad, longitude: ((lambda2 / rad + 540) % 360) - 180 };
}

function applyRadarOffset() {
  const status = document.getElementById('trk-radar-status');
  const bearing = parseFloat(document.getElementById('trk-radar-az').value);
  const distance = parseFloat(document.getElementById('trk-radar-dist').value);
  if (!Number.isFinite(bearing) || !Number.isFinite(distance) || !(distance > 0)) {
    status.textContent = 'Azimut (0-360°) et distance (> 0 NM) requis.';
    return;
  }
  const dest = destinationPoint(radarOriginPosition(), ((bearing % 360) + 360) % 360, distance);
  document.getElementById('trk-lat').value = dest.latitude.toFixed(6);
  document.getElementById('trk-lon').value = dest.longitude.toFixed(6);
  status.textContent = 'Position calculée depuis votre unité.';
}
