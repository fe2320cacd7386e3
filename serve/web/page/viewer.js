// The list of images as thumbnails; one image at a time in a deep-zoom view
// of its IIIF service, with the pack's facts beside it. #ID opens an image.
'use strict';

const state = { images: [], viewer: null, tiles: { loaded: 0, failed: 0 } };
window.viewerState = state;

function text(tag, content) {
  const e = document.createElement(tag);
  e.textContent = content;
  return e;
}

function facts(image) {
  const list = document.createElement('dl');
  const add = (name, value) => {
    if (value === undefined || value === null || value === '') return;
    list.append(text('dt', name), text('dd', String(value)));
  };
  const pack = image.pack || {};
  const info = pack.info || {};
  add('Identifier', image.id);
  add('File', image.label);
  add('Image number', image.number || undefined);
  add('Size', image.width + ' × ' + image.height);
  add('Resolutions', (pack.resolutions || []).map(r => r.name).join(', '));
  add('Product', info.product_type);
  add('Scanner', [info.scanner_vendor, info.scanner_product].filter(Boolean).join(' '));
  add('Scanner serial', info.scanner_serial);
  add('Photofinisher', info.photofinisher);
  add('Workstation', info.workstation);
  add('Scan time', info.scan_time);
  add('Scene balance', pack.scene_balance === undefined ? undefined : (pack.scene_balance ? 'yes' : 'no'));
  if (image.disc) {
    add('Disc serial', image.disc.serial);
    add('Disc images', image.disc.image_count);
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
  if (state.viewer) state.viewer.destroy();
  state.tiles = { loaded: 0, failed: 0 };
  state.viewer = OpenSeadragon({
    id: 'view',
    prefixUrl: '/osd/images/',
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

async function start() {
  const answer = await fetch('/api/images.json');
  state.images = (await answer.json()).images;
  document.getElementById('summary').textContent = state.images.length + ' images';
  const list = document.getElementById('list');
  for (const image of state.images) {
    const a = document.createElement('a');
    a.href = '#' + encodeURIComponent(image.id);
    const img = document.createElement('img');
    img.src = image.thumbnail;
    img.alt = image.label;
    img.loading = 'lazy';
    a.append(img, text('div', image.label));
    list.append(a);
  }
  document.getElementById('back').addEventListener('click', () => { location.hash = ''; });
  window.addEventListener('hashchange', route);
  route();
}

start();
