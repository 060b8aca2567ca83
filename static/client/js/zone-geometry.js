// Zone geometry on a spherical earth: identifiers, destination and distance, the rings of circles
// and rectangles, and a zone's GeoJSON feature. Positions handed to the map are [lon, lat].

const EARTH_RADIUS_METERS = 6371000;
const METERS_PER_NM = 1852;
const CIRCLE_STEPS = 64;
const ZONE_DEFAULT_COLOR = '#EF4444';

// Up to seven random upper-case base-36 characters after the prefix.
function randomId(prefix) {
  return prefix + Math.random().toString(36).substring(2, 9).toUpperCase();
}

function geoRadians(deg) {
  return (deg * Math.PI) / 180;
}

function geoDegrees(rad) {
  return (rad * 180) / Math.PI;
}

// [lon, lat] reached from (lat, lon) after `distance` metres on `bearing` degrees from north. The
// longitude is left as computed (not brought back within ±180°) so rings crossing the antimeridian
// stay continuous.
function geoDestination(lat, lon, distance, bearing) {
  const phi1 = geoRadians(lat);
  const lambda1 = geoRadians(lon);
  const theta = geoRadians(bearing);
  const delta = distance / EARTH_RADIUS_METERS;
  const phi2 = Math.asin(Math.sin(phi1) * Math.cos(delta) + Math.cos(phi1) * Math.sin(delta) * Math.cos(theta));
  const lambda2 =
    lambda1 +
    Math.atan2(Math.sin(theta) * Math.sin(delta) * Math.cos(phi1), Math.cos(delta) - Math.sin(phi1) * Math.sin(phi2));
  return [geoDegrees(lambda2), geoDegrees(phi2)];
}

function haversineDistanceMeters(lat1, lon1, lat2, lon2) {
  const phi1 = geoRadians(lat1);
  const phi2 = geoRadians(lat2);
  const dPhi = geoRadians(lat2 - lat1);
  const dLambda = geoRadians(lon2 - lon1);
  const a = Math.sin(dPhi / 2) ** 2 + Math.cos(phi1) * Math.cos(phi2) * Math.sin(dLambda / 2) ** 2;
  return EARTH_RADIUS_METERS * 2 * Math.atan2(Math.sqrt(a), Math.sqrt(1 - a));
}

// One closed ring starting due north and running clockwise.
function buildCirclePolygon(lat, lon, radiusNm, steps = CIRCLE_STEPS) {
  const distance = radiusNm * METERS_PER_NM;
  const ring = [];
  for (let i = 0; i < steps; i++) ring.push(geoDestination(lat, lon, distance, (i * 360) / steps));
  ring.push(ring[0]);
  return [ring];
}

function rectangleRing(minLat, minLon, maxLat, maxLon) {
  return [
    [minLon, minLat],
    [maxLon, minLat],
    [maxLon, maxLat],
    [minLon, maxLat],
    [minLon, minLat],
  ];
}

function buildRectanglePolygon(minLat, minLon, maxLat, maxLon) {
  return [rectangleRing(minLat, minLon, maxLat, maxLon)];
}

// The bounds and ring of a rectangle given by two opposite corners in any order.
function rectangleFields(lat1, lon1, lat2, lon2) {
  const min_lat = Math.min(lat1, lat2);
  const max_lat = Math.max(lat1, lat2);
  const min_lon = Math.min(lon1, lon2);
  const max_lon = Math.max(lon1, lon2);
  return { min_lat, min_lon, max_lat, max_lon, points: rectangleRing(min_lat, min_lon, max_lat, max_lon) };
}

function hasZoneValue(v) {
  return v !== null && v !== undefined;
}

// The rings of a zone, or null when it has nothing to draw. Zero is a valid coordinate and radius.
function zoneRings(zone) {
  if (zone.shape === 'circle' && hasZoneValue(zone.center_lat) && hasZoneValue(zone.center_lon) && hasZoneValue(zone.radius_nm)) {
    return buildCirclePolygon(zone.center_lat, zone.center_lon, zone.radius_nm);
  }
  if (
    zone.shape === 'rectangle' &&
    hasZoneValue(zone.min_lat) &&
    hasZoneValue(zone.min_lon) &&
    hasZoneValue(zone.max_lat) &&
    hasZoneValue(zone.max_lon)
  ) {
    return buildRectanglePolygon(zone.min_lat, zone.min_lon, zone.max_lat, zone.max_lon);
  }
  if (Array.isArray(zone.points) && zone.points.length >= 3) {
    const ring = zone.points.slice();
    const first = ring[0];
    const last = ring[ring.length - 1];
    if (last[0] !== first[0] || last[1] !== first[1]) ring.push(first);
    return [ring];
  }
  return null;
}

function zoneToGeoJSONFeature(zone) {
  const rings = zoneRings(zone);
  if (!rings) return null;
  return {
    type: 'Feature',
    id: zone.id,
    geometry: { type: 'Polygon', coordinates: rings },
    properties: {
      id: zone.id,
      name: zone.name,
      zone_type: zone.zone_type,
      color: zone.color || ZONE_DEFAULT_COLOR,
      remarks: zone.remarks || '',
      shape: zone.shape,
      radius_nm: zone.radius_nm || null,
    },
  };
}

// A new zone: its identifier and creation time, then the given fields (which may override both).
function newZone(fields) {
  return { id: randomId('ZONE-'), created_at: new Date().toISOString(), ...fields };
}
