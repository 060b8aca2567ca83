// The account's photo: shown in a badge, replaced by a picture resized in the web view to a
// 96 px square JPEG, or removed.

const AVATAR_SIZE_PX = 96;

// The picture's address when it is one the page may show: a data URL of an image or an http(s)
// address. Anything else (another scheme, a script address) gives null and the initials show.
function avatarImageSource(p) {
  const src = p && typeof p.avatar === 'string' ? p.avatar.trim() : '';
  return /^(data:image\/|https?:\/\/)/i.test(src) ? src : null;
}

// The centred square of a picture: its side and top-left corner.
function avatarCrop(width, height) {
  const side = Math.min(width, height);
  return { side, x: (width - side) / 2, y: (height - side) / 2 };
}

// Fills a badge with the profile's picture or its initials. The address is set as a property of
// an image element, never written into markup.
function setAvatar(id, p) {
  const el = document.getElementById(id);
  if (!el) return;
  el.classList.add('overflow-hidden');
  const src = avatarImageSource(p);
  if (!src) {
    el.textContent = profileInitials(p);
    return;
  }
  const img = document.createElement('img');
  img.src = src;
  img.alt = '';
  img.className = 'w-full h-full object-cover';
  el.replaceChildren(img);
}

function loadImageFile(file) {
  return new Promise((resolve, reject) => {
    const url = URL.createObjectURL(file);
    const img = new Image();
    img.onload = () => {
      URL.revokeObjectURL(url);
      resolve(img);
    };
    img.onerror = () => {
      URL.revokeObjectURL(url);
      reject(new Error('Image illisible.'));
    };
    img.src = url;
  });
}

async function resizeToAvatar(file) {
  const img = await loadImageFile(file);
  const crop = avatarCrop(img.naturalWidth || img.width, img.naturalHeight || img.height);
  const canvas = document.createElement('canvas');
  canvas.width = AVATAR_SIZE_PX;
  canvas.height = AVATAR_SIZE_PX;
  canvas
    .getContext('2d')
    .drawImage(img, crop.x, crop.y, crop.side, crop.side, 0, 0, AVATAR_SIZE_PX, AVATAR_SIZE_PX);
  return canvas.toDataURL('image/jpeg', 0.8);
}

async function saveAvatar(avatar) {
  const res = await fetch('/api/v1/profiles/' + pathId(currentProfile.id) + '/avatar', {
    method: 'POST',
    headers: getAuthHeaders(),
    body: JSON.stringify({ avatar }),
  });
  if (!res.ok) throw new Error('Image refusée par le serveur.');
  currentProfile = await res.json();
  applyCurrentProfile();
}

async function onAvatarFileChosen(input) {
  const file = input.files && input.files[0];
  input.value = '';
  if (!file || !currentProfile) return;
  try {
    await saveAvatar(await resizeToAvatar(file));
  } catch (e) {
    alert(e.message);
  }
}

async function removeAvatar() {
  if (!currentProfile) return;
  try {
    await saveAvatar(null);
  } catch (e) {
    alert(e.message);
  }
}
