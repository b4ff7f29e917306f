// A person on steps 2 to 4 of the post page with the summary card beside them, and on the
// location step: the address search (pacing, one request for "Be", the dropdown, a choice),
// a label with markup shown as text, map clicks through reverse_geo with the page's table
// (a failed first lookup still selects the point), Next's accept and step 4, the stored
// location, Previous from step 4 with the marker, a point with an address in the card,
// "Use current", a click on a world copy sent in range, and the step's texts in Spanish and
// Ukrainian. Argument: the App server's base URL.
'use strict';
const { withPage, check, eventually, recorder } = require('./browser_rig');

const [base] = process.argv.slice(2);
const {
  primary: next,
  previous,
  panRoundTheWorld,
  step3: { mapBox, container, hint, useCurrent, address, dropdown, rows, markers },
} = require('./post_road');
const card = 'main .md\\:sticky > div';

// The card's rows as label, then value text or the chips' texts.
const summary = (page) => page.evaluate((sel) => {
  const box = document.querySelector(sel);
  if (!box) return null;
  return [...box.querySelectorAll(':scope > .space-y-2\\.5 > div')].map((row) => {
    const label = row.querySelector('p').textContent;
    const value = row.querySelector('.min-w-0 > :last-child');
    const chips = value.tagName === 'SPAN' ? [...value.children].map((c) => c.textContent) : null;
    return [label, chips || value.textContent];
  });
}, card);

async function toStepThree(page) {
  await page.goto(base + '/en/post.html');
  await page.locator('main .space-y-3 input').fill('Chess');
  await page.locator('main .flex-wrap button', { hasText: 'Chess' }).first().click();
  check(await page.locator(card).count() === 0, 'no card on step 1');
  await page.locator(next).click();
  await page.waitForFunction(() => location.search === '?step=2');
  const two = await summary(page);
  check(JSON.stringify(two) === '[["Hobby","Chess"]]', 'step 2: the hobby row: ' + JSON.stringify(two));
  await page.locator('main #post-title').fill('Chess evenings');
  await page.locator('main #post-description').fill('😀'.repeat(130));
  await page.locator('main .space-y-7 .flex-wrap.gap-2 > button', { hasText: 'I offer' }).click();
  const tags = page.locator('main .cursor-text > input');
  await tags.pressSequentially('rope');
  await page.keyboard.press('Enter');
  await tags.pressSequentially('opening');
  await page.waitForFunction(() => [...document.querySelectorAll('main .max-h-56 > button')].some((b) => b.textContent === 'Opening'));
  await page.locator('main .max-h-56 > button', { hasText: /^Opening$/ }).click();
  await page.locator(next).click();
  await page.waitForFunction(() => location.search === '?step=3');
}

withPage(base, async (page, log) => {
  const lines = [];
  page.on('console', (m) => lines.push(m.type() + ' ' + m.text()));
  const calls = recorder(page);
  const of = (fn) => calls.filter((c) => c.fn === fn);
  let failReverse = 1;
  await page.route('**/api/reverse_geo*', (route) => {
    if (failReverse > 0) {
      failReverse -= 1;
      return route.fulfill({ status: 500, contentType: 'text/plain', body: 'ServerError|Timeout' });
    }
    return route.continue();
  });
  await page.route('**/api/search_geo*', (route) => {
    if (new URLSearchParams(route.request().postData() || '').get('query') !== '<b') return route.continue();
    return route.fulfill({ status: 200, contentType: 'application/json',
      body: JSON.stringify([{ point: { lat: 1, lng: 2 }, address: '<img src=x onerror="window.zvHacked=1"> & Co' }]) });
  });

  await toStepThree(page);
  // The card: the type by its name, the description cut to 120 emoji, the chips in order.
  await page.waitForFunction((sel) => document.querySelector(sel + ' .space-y-2\\.5 > div:nth-child(2) .min-w-0 > div')?.textContent === 'I offer', card);
  const three = await summary(page);
  const want3 = [['Hobby', 'Chess'], ['Post type', 'I offer'], ['Title', 'Chess evenings'],
    ['Description', '😀'.repeat(120) + '...'], ['Tags', ['rope', 'Opening']]];
  check(JSON.stringify(three) === JSON.stringify(want3), 'step 3 rows: ' + JSON.stringify(three));
  check(await page.locator(card + ' h3').textContent() === 'Your post so far', 'the card title');

  // Step 3 opens with nothing chosen: no marker, Next disabled, a map with this server's tiles.
  await page.waitForSelector(mapBox + ' .leaflet-tile-loaded');
  check(await page.locator(next).isDisabled(), 'Next starts disabled');
  check(await page.locator(markers).count() === 0, 'no marker yet');
  const tile = await page.locator(mapBox + ' .leaflet-tile-loaded').first().getAttribute('src');
  check(tile === '/static/map-tile.svg', 'the tile from this server: ' + tile);

  // One byte asks nothing; two ask once, with the language and the text as typed.
  await page.locator(address).pressSequentially('B');
  await page.waitForTimeout(500);
  check(of('search_geo').length === 0, 'no search for "B"');
  await page.locator(address).pressSequentially('e');
  await page.waitForSelector(rows);
  check(JSON.stringify(of('search_geo').map((c) => c.body)) === '["lang=en&query=Be"]', 'one search: ' + JSON.stringify(of('search_geo')));
  const found = await page.locator(rows).allTextContents();
  check(JSON.stringify(found) === '["Berlin, Germany"]', 'the suggestions: ' + JSON.stringify(found));
  check(await page.locator(rows + ' > span.text-stone-400 > svg').count() === 1, 'a pin in the row');
  await page.locator(rows).first().click();
  check(await page.locator(dropdown).count() === 0, 'a choice closes the dropdown');
  await page.waitForSelector(markers);
  check(await page.locator(markers).count() === 1, 'one marker');
  check(!(await page.locator(next).isDisabled()), 'Next enabled by the choice');
  check(await page.locator(address).inputValue() === 'Berlin, Germany', 'the input shows the chosen address');

  // A label is text, never markup.
  await page.locator(address).fill('<b');
  await page.locator(rows, { hasText: '& Co' }).waitFor();
  check(await page.locator(rows).first().textContent() === '<img src=x onerror="window.zvHacked=1"> & Co', 'the label as text');
  check(await page.locator(dropdown + ' img').count() === 0 && !(await page.evaluate(() => window.zvHacked)), 'no markup from a label');

  // Kyiv from the search centres the map there; then the map is clicked.
  await page.locator(address).fill('Kyiv');
  await page.locator(rows, { hasText: 'Kyiv, Ukraine' }).click();
  await page.waitForTimeout(400);
  const box = await page.locator(container).boundingBox();
  const spot = { x: Math.round(box.width / 2) + 120, y: Math.round(box.height / 2) + 60 };
  // The first lookup fails: the point is chosen all the same, with an empty address.
  await page.locator(container).click({ position: spot });
  for (let i = 0; i < 50 && !lines.some((l) => l.startsWith('error reverse_geo failed: ')); i++) await page.waitForTimeout(100);
  check(lines.includes('error reverse_geo failed: error running server function: Timeout'), 'the failure line: ' + lines.join('\n'));
  check(of('reverse_geo').length === 1, 'one reverse_geo');
  const reverse = new URLSearchParams(of('reverse_geo')[0].body);
  check(JSON.stringify([...reverse.keys()]) === '["lang","lat","lng"]' && reverse.get('lang') === 'en', 'lang, lat, lng: ' + of('reverse_geo')[0].body);
  const [lat, lng] = [Number(reverse.get('lat')), Number(reverse.get('lng'))];
  check(Math.abs(lat - 50.45) < 0.2 && Math.abs(lng - 30.52) < 0.2, 'a point near Kyiv: ' + [lat, lng]);
  check(await page.locator(markers).count() === 1, 'still one marker');
  check(!(await page.locator(next).isDisabled()), 'Next stays enabled');
  // The same point again is answered by the page's table.
  await page.locator(container).click({ position: spot });
  await page.waitForTimeout(500);
  check(of('reverse_geo').length === 1, 'the same point asks nothing: ' + JSON.stringify(of('reverse_geo')));

  // Next stores the point: latitude, longitude and the language; step 4 follows.
  await page.locator(next).click();
  await page.waitForFunction(() => location.search === '?step=4');
  const accepted = of('accept').at(-1).body.split('&');
  // Last, the session the answer belongs to.
  const named = accepted.pop();
  check(/^session_id=[0-9a-f-]{36}$/.test(named), 'the answer names its session: ' + named);
  const want = [`command[Location][coordinates][latitude]=${reverse.get('lat')}`,
    `command[Location][coordinates][longitude]=${reverse.get('lng')}`, 'command[Location][language_code]=en'];
  check(JSON.stringify(accepted) === JSON.stringify(want), 'the accept body: ' + JSON.stringify(accepted));
  check(!lines.some((l) => l.includes('accept_location failed')), 'no accept failure');
  const four = await summary(page);
  check(JSON.stringify(four) === JSON.stringify(want3), 'an empty address adds no location row: ' + JSON.stringify(four));
  const stored = await page.evaluate(async () =>
    (await fetch('/api/get_add_offer_session7736446014265609810', { method: 'POST', credentials: 'same-origin' })).json());
  check(stored.location && stored.location.country_code === 'ua' && stored.location.coordinates.latitude === lat &&
    stored.location.coordinates.longitude === lng, 'the stored location: ' + JSON.stringify(stored.location));

  // Previous shows the stored point and an enabled Next; a new click with an address.
  await page.locator(previous).click();
  await page.waitForFunction(() => location.search === '?step=3');
  await page.waitForSelector(markers);
  check(!(await page.locator(next).isDisabled()), 'Next enabled by the stored answer');
  check(await page.locator(markers).count() === 1, 'the stored point\'s marker');
  check(JSON.stringify(await summary(page)) === JSON.stringify(want3), 'step 3 rows again');
  await page.waitForTimeout(300);
  const answered = page.waitForResponse((r) => r.url().includes('/api/reverse_geo'));
  await page.locator(container).click({ position: { x: spot.x - 200, y: spot.y - 40 } });
  await answered;
  await page.waitForTimeout(100);
  await page.locator(next).click();
  await page.waitForFunction(() => location.search === '?step=4');
  const withPlace = await summary(page);
  check(JSON.stringify(withPlace.at(-1)) === '["Location","Kyiv, Ukraine"]' && withPlace.length === 6, 'the location row: ' + JSON.stringify(withPlace));
  await page.locator(previous).click();
  await page.waitForFunction(() => location.search === '?step=3');
  check(JSON.stringify(await summary(page)) === JSON.stringify(want3), 'going back drops the location row');

  // "Use current": the browser's position, resolved like a click.
  await page.context().grantPermissions(['geolocation'], { origin: base });
  await page.context().setGeolocation({ latitude: 38.7223, longitude: -9.1393 });
  const current = page.waitForResponse((r) => r.url().includes('/api/reverse_geo'));
  await page.locator(useCurrent).click();
  await current;
  check(of('reverse_geo').at(-1).body === 'lang=en&lat=38.7223&lng=-9.1393', 'the current position: ' + of('reverse_geo').at(-1).body);
  await page.waitForSelector(markers);

  // A click on a world copy west of -180 is sent wrapped into range.
  await page.goto(base + '/en/post.html?step=3');
  const { x: cx, y: cy } = await panRoundTheWorld(page);
  const before = of('reverse_geo').length;
  await page.mouse.click(cx, cy);
  check(await eventually(() => of('reverse_geo').length > before), 'a lookup for the click');
  const wrapped = new URLSearchParams(of('reverse_geo').at(-1).body);
  const wlng = Number(wrapped.get('lng'));
  // Nine drags of 500 pixels at zoom 4 move the view more than once around the world.
  check(of('reverse_geo').length === before + 1 && wlng >= -180 && wlng < 180 && Math.abs(wlng - 10) > 5,
    'a wrapped longitude: ' + of('reverse_geo').at(-1).body);

  // The step's texts in Spanish and Ukrainian.
  const texts = {
    es: ['Haz clic en el mapa o introduce la dirección abajo para establecer o cambiar la ubicación', 'Usar actual', 'Introduce la dirección'],
    uk: ['Натисніть на карту або введіть адресу нижче, щоб вказати або змінити місцезнаходження', 'Поточна', 'Введіть адресу'],
  };
  for (const [lang, [description, current, placeholder]] of Object.entries(texts)) {
    await page.goto(`${base}/${lang}/post.html?step=3`);
    await page.waitForSelector(mapBox + ' > .leaflet-container');
    check(await page.locator(hint + ' > p').textContent() === description, lang + ' hint');
    check(await page.locator(useCurrent).textContent() === current, lang + ' use current');
    check(await page.locator(address).getAttribute('placeholder') === placeholder, lang + ' placeholder');
  }

  const pageErrors = log.errors.filter((e) => e.startsWith('page:'));
  check(pageErrors.length === 0, 'no page errors: ' + pageErrors.join('\n'));
  check(log.refused.length === 0, 'nothing beyond the server: ' + log.refused.join('\n'));
  console.log('location walk done');
});
