// Application update banner: once a minute, asks the local server whether the COP server runs a
// newer version; when it does, a banner offers to open the download page in the system's browser.

const UPDATE_POLL_MS = 60000;
let updateBannerDismissed = false;

function buildUpdateBanner(info) {
  const banner = document.createElement('div');
  banner.id = 'app-update-banner';
  banner.setAttribute('role', 'alert');
  banner.className =
    'fixed top-2 left-1/2 -translate-x-1/2 z-[9999] flex items-center gap-3 px-4 py-2 rounded-lg ' +
    'border border-amber-500 bg-amber-950/95 text-amber-100 text-sm shadow-lg';
  const text = document.createElement('span');
  text.textContent = 'Mise à jour disponible : v' + info.latest + ' (installée : v' + info.current + ').';
  const download = document.createElement('button');
  download.className = 'font-bold underline';
  download.textContent = 'Télécharger';
  download.addEventListener('click', () => {
    fetch('/api/app-update/open', { method: 'POST' }).catch(() => {});
  });
  const close = document.createElement('button');
  close.textContent = '✕';
  close.setAttribute('aria-label', 'Masquer');
  close.addEventListener('click', () => {
    updateBannerDismissed = true;
    banner.remove();
  });
  banner.append(text, download, close);
  return banner;
}

function updateBannerDue() {
  return !updateBannerDismissed && !document.getElementById('app-update-banner');
}

async function refreshUpdateBanner() {
  if (!updateBannerDue()) return;
  let info;
  try {
    const res = await fetch('/api/app-update');
    info = await res.json();
  } catch (e) {
    return;
  }
  // Checked again: an earlier check may have shown the banner, or the operator closed it, while
  // this one waited for its answer.
  if (info && info.outdated && info.latest && updateBannerDue()) {
    document.body.appendChild(buildUpdateBanner(info));
  }
}

refreshUpdateBanner();
setInterval(refreshUpdateBanner, UPDATE_POLL_MS);
