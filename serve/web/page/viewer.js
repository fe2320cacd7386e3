// The discs of the collection and their pictures as thumbnails; one picture
// at a time in a deep-zoom view of its IIIF service, with the pack's facts
// in words beside it. #ID opens a picture. Every URL is relative, so the
// page works below a proxy's path prefix too.
'use strict';

const state = { images: [], discs: [], viewer: null, tiles: { loaded: 0, failed: 0 } };
window.viewerState = state;

function text(tag, content, className) {
  const e = document.createElement(tag);
  e.textContent = content;
  if (className) e.className = className;
  return e;
}

// An ISO 8601 time in words ("30 April 1992, 14:11 UTC").
function when(iso) {
  if (!iso || iso === '?') return undefined;
  const t = new Date(iso);
  if (isNaN(t) || t.getTime() === 0) return undefined;
  return t.toLocaleString('en-GB', { dateStyle: 'long', timeStyle: 'short', timeZone: 'UTC' }) + ' UTC';
}

const kTurns = ['none', 'a quarter turn left', 'a half turn', 'a quarter turn right'];

function baseName(path) { return path.slice(path.lastIndexOf('/') + 1); }
function folderName(path) { return path.lastIndexOf('/') > 0 ? path.slice(0, path.lastIndexOf('/')) : '/'; }

function title(image) {
  return image.number ? 'Image ' + image.number : baseName(image.label);
}

function facts(image) {
  const list = document.createElement('dl');
  const add = (name, value) => {
    if (value === undefined || value === null || value === '') return;
    list.append(text('dt', name), text('dd', String(value)));
  };
  const pack = image.pack || {};
  const info = pack.info || {};
  add('Picture', title(image));
  add('File', image.label);
  add('Identifier', image.id);
  add('Size', image.width + ' × ' + image.height + ' pixels');
  add('Resolutions', (pack.resolutions || []).map(r => r.name + (r.extension ? ' (extension files)' : '')).join(', '));
  add('Stored turned', kTurns[pack.stored_rotation]);
  add('Scan time', when(info.scan_time_iso));
  add('Last changed', when(info.modification_time_iso));
  add('Medium', info.medium_text);
  add('Product', info.product_type);
  add('Scanner', [info.scanner_vendor, info.scanner_product].filter(Boolean).join(' '));
  add('Scanner firmware', (info.scanner_firmware || '').trim());
  add('Scanner serial', info.scanner_serial);
  add('Photofinisher', info.photofinisher);
  add('Workstation', info.workstation);
  if (info.rights_status === 1) add('Rights', info.rights_status_text);
  add('Rights file', info.rights_file);
  add('Scene balance', pack.scene_balance === undefined ? undefined : (pack.scene_balance ? 'recorded' : 'not recorded'));
  if (image.disc) {
    add('Disc serial', image.disc.serial);
    add('Disc written', when(image.disc.creation_time_iso));
    add('Disc last added to', when(image.disc.modification_time_iso));
    add('Images on the disc', image.disc.image_count);
  }
  return list;
}

function showList() {
  document.getElementById('detail').hidden = true;
  document.getElementById('list').hidden = false;
  if (state.viewer) {
    state.viewer.destroy();
    state.viewer = null;
  }
}

function showImage(image) {
  document.getElementById('list').hidden = true;
  document.getElementById('detail').hidden = false;
  document.getElementById('facts').replaceChildren(facts(image));
  // The pack's own record comes when its picture is shown.
  if (!image.pack && image.facts)
    fetch(image.facts).then(r => r.ok ? r.json() : null).then(pack => {
      if (!pack) return;
      image.pack = pack;
      if (state.shown === image) document.getElementById('facts').replaceChildren(facts(image));
    }).catch(() => {});
  state.shown = image;
  if (state.viewer) state.viewer.destroy();
  state.tiles = { loaded: 0, failed: 0 };
  if (typeof OpenSeadragon === 'undefined') {
    // Installed without its deep-zoom viewer: the whole picture, fitted.
    const img = document.createElement('img');
    img.src = image.service + '/full/!1200,900/0/default.jpg';
    img.alt = title(image);
    img.className = 'whole';
    document.getElementById('view').replaceChildren(img);
    state.viewer = { destroy() {} };
    return;
  }
  state.viewer = OpenSeadragon({
    id: 'view',
    prefixUrl: 'osd/images/',
    tileSources: image.service + '/info.json',
    showNavigator: true,
    crossOriginPolicy: 'Anonymous',
  });
  state.viewer.addHandler('tile-loaded', () => { state.tiles.loaded++; });
  state.viewer.addHandler('tile-load-failed', () => { state.tiles.failed++; });
}

function route() {
  const id = decodeURIComponent(location.hash.slice(1));
  const image = state.images.find(i => i.id === id);
  if (image) showImage(image); else showList();
}

function thumbnailLink(image) {
  const a = document.createElement('a');
  a.href = '#' + encodeURIComponent(image.id);
  a.title = image.label;
  const img = document.createElement('img');
  img.src = image.thumbnail;
  img.alt = title(image);
  img.loading = 'lazy';
  // Under the number a disc's picture shows its file; a loose pack its folder.
  const name = image.number ? baseName(image.label) : folderName(image.label);
  a.append(img, text('div', title(image), 'number'), text('div', name, 'name'));
  return a;
}

// Every page of the list of pictures, each naming the next.
async function allImages() {
  const images = [];
  for (let url = 'api/images.json'; url;) {
    const page = await fetch(url).then(r => r.json());
    images.push(...page.images);
    url = page.next;
  }
  return images;
}

// The path below the base of an id the server gave (the page's URLs are relative).
function below(id) { return id.slice(id.lastIndexOf('/iiif/') + 1); }

// The manifests of a collection, through the collections it lists when it
// has more than it lists itself.
async function manifestsOf(collection) {
  const manifests = [];
  for (const item of collection.items) {
    if (item.type === 'Collection') manifests.push(...await manifestsOf(await fetch(below(item.id)).then(r => r.json())));
    else manifests.push(item);
  }
  return manifests;
}

async function start() {
  const [images, manifests] = await Promise.all([
    allImages(),
    fetch('iiif/collection.json').then(r => r.json()).then(manifestsOf),
  ]);
  state.images = images;
  // Each manifest of the collection as a disc (or a part of one), with its
  // pictures: those whose manifest it is (the same path below the base).
  const byManifest = new Map();
  for (const image of images) {
    if (!byManifest.has(image.manifest)) byManifest.set(image.manifest, []);
    byManifest.get(image.manifest).push(image);
  }
  state.discs = manifests.map(m => ({
    label: Object.values(m.label)[0][0],
    manifest: m.id,
    images: byManifest.get(below(m.id)) || [],
  }));
  const discs = state.discs.filter(d => d.images.length > 0 && d.images[0].disc).length;
  document.getElementById('summary').textContent =
    state.images.length + ' images, ' + discs + (discs === 1 ? ' disc' : ' discs');
  const sections = document.getElementById('list');
  for (const disc of state.discs) {
    const section = document.createElement('section');
    section.className = 'disc';
    const heading = text('h2', disc.label);
    const link = text('a', 'IIIF manifest');
    link.href = disc.manifest;
    heading.append(link);
    const pictures = document.createElement('div');
    pictures.className = 'pictures';
    pictures.append(...disc.images.map(thumbnailLink));
    section.append(heading, pictures);
    sections.append(section);
  }
  document.getElementById('back').addEventListener('click', () => { location.hash = ''; });
  window.addEventListener('hashchange', route);
  route();
}

start();
