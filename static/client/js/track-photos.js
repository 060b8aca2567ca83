// A track's photos in a full-window gallery: take or choose a picture, reduced to a JPEG of at
// most 1280 px on its long side, view one at full size, remove one. Photos live on the COP server
// and are reached through the station's relayed routes.

const PHOTO_MAX_SIDE_PX = 1280;
const PHOTO_JPEG_QUALITY = 0.8;
let photoBlobUrls = [];

// The size a picture is sent at: never enlarged, the long side at most 1280 px.
function photoSendSize(width, height) {
  const scale = Math.min(1, PHOTO_MAX_SIDE_PX / Math.max(width, height));
  return { width: Math.round(width * scale), height: Math.round(height * scale) };
}

function canDeletePhoto(photo) {
  if (isCurrentSupervisor()) return true;
  const author = currentAuthor();
  return !!author && photo.taken_by === author;
}

function photoRequestHeaders() {
  const headers = { ...getAuthHeaders() };
  delete headers['Content-Type'];
  return headers;
}

function closeTrackPhotos() {
  const overlay = document.getElementById('track-photos-overlay');
  if (overlay) overlay.remove();
  for (const url of photoBlobUrls) URL.revokeObjectURL(url);
  photoBlobUrls = [];
}

async function loadPhotoInto(img, photoId, thumb) {
  try {
    const res = await fetch('/api/v1/photos/' + pathId(photoId) + (thumb ? '?size=thumb' : ''), {
      headers: photoRequestHeaders(),
    });
    if (!res.ok) return;
    const url = URL.createObjectURL(await res.blob());
    photoBlobUrls.push(url);
    img.src = url;
  } catch (e) {
    // The image stays empty.
  }
}

function photoCaption(photo) {
  const when = photo.taken_at ? new Date(photo.taken_at).toLocaleString('fr-FR') : '';
  return (photo.taken_by || '') + ' · ' + when;
}

function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

function photoCell(trackId, photo) {
  const cell = element('div', 'flex flex-col gap-1');
  const img = element('img', 'w-full h-32 object-cover rounded bg-[#181F27] cursor-pointer');
  img.alt = 'Photo de la piste';
  img.title = 'Agrandir';
  img.dataset.photoId = photo.id;
  img.setAttribute('data-on-click', 'showFullPhoto(this.dataset.photoId)');
  cell.append(img, element('div', 'text-[11px] text-slate-400', photoCaption(photo)));
  if (canDeletePhoto(photo)) {
    const remove = element('button', 'btn-outline px-2 py-0.5 rounded text-xs self-start', 'Retirer');
    remove.dataset.track = trackId;
    remove.dataset.photo = photo.id;
    remove.setAttribute('data-on-click', 'deleteTrackPhoto(this.dataset.track, this.dataset.photo)');
    cell.appendChild(remove);
  }
  return { cell, img };
}

async function openTrackPhotos(trackId) {
  let t = tracks[trackId];
  if (!t) {
    try {
      const res = await fetch('/api/v1/tracks/' + pathId(trackId), { headers: photoRequestHeaders() });
      if (!res.ok) return;
      t = await res.json();
    } catch (e) {
      return;
    }
  }
  closeTrackPhotos();
  const overlay = element('div', 'fixed inset-0 bg-black/80 flex items-center justify-center p-3');
  overlay.id = 'track-photos-overlay';
  overlay.style.zIndex = '3000';
  const panel = element('div', 'w-full max-w-3xl max-h-full overflow-y-auto rounded-xl bg-[#212B35] border border-[#37424E] p-4 space-y-3');
  const head = element('div', 'flex items-center justify-between gap-2');
  head.appendChild(element('h2', 'font-display font-bold', 'Photos — ' + t.label));
  const close = element('button', 'text-slate-400 hover:text-white text-lg', '✕');
  close.setAttribute('aria-label', 'Fermer');
  close.setAttribute('data-on-click', 'closeTrackPhotos()');
  head.appendChild(close);

  const picker = element('label', 'btn-primary inline-block px-3 py-1.5 rounded text-sm cursor-pointer', '📷 Ajouter une photo');
  const input = element('input', 'hidden');
  input.type = 'file';
  input.accept = 'image/*';
  input.setAttribute('capture', 'environment');
  input.dataset.track = t.id;
  input.setAttribute('data-on-change', 'addTrackPhoto(this)');
  picker.appendChild(input);

  const grid = element('div', 'grid grid-cols-2 sm:grid-cols-3 gap-3');
  grid.id = 'track-photos-grid';
  const photos = Array.isArray(t.photos) ? t.photos : [];
  const pending = [];
  if (!photos.length) grid.appendChild(element('div', 'text-xs text-slate-400', 'Aucune photo pour cette piste.'));
  for (const photo of photos) {
    const { cell, img } = photoCell(t.id, photo);
    grid.appendChild(cell);
    pending.push([img, photo.id]);
  }
  panel.append(head, picker, grid);
  overlay.appendChild(panel);
  document.body.appendChild(overlay);
  for (const [img, id] of pending) loadPhotoInto(img, id, true);
}

function showFullPhoto(photoId) {
  const overlay = document.getElementById('track-photos-overlay');
  if (!overlay) return;
  const viewer = element('div', 'fixed inset-0 flex items-center justify-center p-3');
  viewer.style.zIndex = '3100';
  viewer.style.background = 'rgba(0,0,0,0.9)';
  viewer.addEventListener('click', () => viewer.remove());
  const img = element('img', 'max-w-full max-h-full object-contain');
  img.alt = 'Photo de la piste';
  viewer.appendChild(img);
  overlay.appendChild(viewer);
  loadPhotoInto(img, photoId, false);
}

function resizeToJpeg(file) {
  return new Promise((resolve, reject) => {
    const url = URL.createObjectURL(file);
    const img = new Image();
    img.onload = () => {
      URL.revokeObjectURL(url);
      const size = photoSendSize(img.naturalWidth || img.width, img.naturalHeight || img.height);
      const canvas = document.createElement('canvas');
      canvas.width = size.width;
      canvas.height = size.height;
      canvas.getContext('2d').drawImage(img, 0, 0, size.width, size.height);
      canvas.toBlob(
        (blob) => (blob ? resolve(blob) : reject(new Error('Image illisible.'))),
        'image/jpeg',
        PHOTO_JPEG_QUALITY,
      );
    };
    img.onerror = () => {
      URL.revokeObjectURL(url);
      reject(new Error('Image illisible.'));
    };
    img.src = url;
  });
}

async function addTrackPhoto(input) {
  const file = input.files && input.files[0];
  const trackId = input.dataset.track;
  if (!file) return;
  try {
    const jpeg = await resizeToJpeg(file);
    const res = await fetch('/api/v1/tracks/' + pathId(trackId) + '/photos', {
      method: 'POST',
      headers: { ...photoRequestHeaders(), 'Content-Type': 'image/jpeg' },
      body: jpeg,
    });
    if (!res.ok) throw new Error(await refusalText(res, 'Envoi impossible.', false));
    const updated = await res.json();
    tracks[updated.id] = updated;
    openTrackPhotos(updated.id);
  } catch (e) {
    alert(e.message);
  }
}

async function deleteTrackPhoto(trackId, photoId) {
  let res;
  try {
    res = await fetch('/api/v1/tracks/' + pathId(trackId) + '/photos/' + pathId(photoId), {
      method: 'DELETE',
      headers: photoRequestHeaders(),
    });
  } catch (e) {
    alert(e.message);
    return;
  }
  if (!res.ok) {
    alert('Suppression impossible.');
    return;
  }
  const t = tracks[trackId];
  if (t && Array.isArray(t.photos)) t.photos = t.photos.filter((p) => p.id !== photoId);
  openTrackPhotos(trackId);
}
