// Drives swarmsim's live view in headless Chromium (Debian's binary, through the DevTools protocol
// with puppeteer-core) and writes what the page showed to OUT/result.json, with screenshots.
//
//   node live-page-driver.cjs live URL OUT      load, wait for robots, sample positions, open a
//                                               robot's panel, screenshot, wait for the run's end
//   node live-page-driver.cjs gone URL OUT      load, say "page ready" on standard error, then wait
//                                               for the page to say that swarmsim has gone
//   node live-page-driver.cjs watch URL OUT SECONDS
//                                               keep the page open with a robot's panel, noting the
//                                               frames received and drawn each second (for the
//                                               cost figures in docs/performance.md)
//   node live-page-driver.cjs replay URL OUT T1,T2,...
//                                               load a replay, move the slider to each time, note
//                                               where the robots are drawn; then play it at 4x,
//                                               noting the header's clock and the slider's time
//   node live-page-driver.cjs look URL OUT      note the header's figures at the first frame drawn,
//                                               then each robot's proximity rays as drawn
//   node live-page-driver.cjs refused URL OUT   load a page that swarmsim refuses, say "page
//                                               waiting" once it says so, then wait for it to follow
//                                               the run when a place is free
//   node live-page-driver.cjs newrun URL OUT    load, say "page ready", then wait for the page to
//                                               draw another arena (a new run on the same port)
//   node live-page-driver.cjs slow URL OUT SECONDS
//                                               load, then read the stream at 100 kB/s (the browser's
//                                               network throttled) for SECONDS, noting how far the
//                                               page is behind the run and how far it says it is
//
// Chromium comes from SWARMLINK_CHROMIUM or "chromium" on PATH. Exit status 0 when every step
// happened, 1 (with the reason on standard error) when one did not in time.
'use strict';
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const puppeteer = require('puppeteer-core');

function chromiumPath() {
  if (process.env.SWARMLINK_CHROMIUM) return process.env.SWARMLINK_CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

async function launch() {
  const args = ['--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--hide-scrollbars', '--window-size=1280,860', ...(process.env.EXTRA_CHROMIUM_FLAGS ? process.env.EXTRA_CHROMIUM_FLAGS.split(' ') : [])];
  // Chromium refuses to start as root with its sandbox on; the project's users are not root.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const userDataDir = fs.mkdtempSync(path.join(require('os').tmpdir(), 'swarmsim-chromium-'));
  const browser = await puppeteer.launch({ executablePath: chromiumPath(), headless: true, args, userDataDir,
    defaultViewport: { width: 1280, height: 860 } });
  return { browser, userDataDir };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function live(page, url, out, result) {
  await page.goto(url);
  await page.waitForFunction(() => window.swarmLive && window.swarmLive.draws > 3, { timeout: 40000 });
  result.samples = [];
  for (let i = 0; i < 20; i++) {
    result.samples.push(await page.evaluate(() => ({ time: swarmLive.time(), robots: swarmLive.robots() })));
    await sleep(100);
  }
  result.framesPerSecond = await page.evaluate(() => swarmLive.framesPerSecond());
  result.drawsPerSecond = await page.evaluate(() => swarmLive.drawsPerSecond());
  const address = result.samples[0].robots[0].address;
  const point = await page.evaluate((a) => swarmLive.screenPoint(a), address);
  await page.mouse.click(point.x, point.y);
  await page.waitForFunction((a) => swarmLive.selected === a && swarmLive.panelText().includes('link quality'),
    { timeout: 15000 }, address);
  await sleep(800); // the rolling plots take their data a few times a second
  result.panelAddress = address;
  result.panelText = await page.evaluate(() => swarmLive.panelText());
  result.plots = await page.evaluate(() => document.querySelectorAll('#panel .uplot canvas').length);
  await page.screenshot({ path: path.join(out, 'live.png') });
  await page.waitForFunction(() => swarmLive.ended, { timeout: 60000 });
  result.endMessage = await page.evaluate(() => swarmLive.message);
  result.finalFrame = await page.evaluate(() => ({ time: swarmLive.time(), robots: swarmLive.robots() }));
  await page.screenshot({ path: path.join(out, 'ended.png') });
}

async function replay(page, url, out, times, result) {
  await page.goto(url);
  await page.waitForFunction(() => window.swarmLive && swarmLive.mode === 'replay' && swarmLive.draws > 0,
    { timeout: 40000 });
  result.positions = [];
  for (const t of times) {
    // The slider moved as a user moves it: the value, then the events a drag ends with.
    await page.evaluate((value) => {
      const slider = document.getElementById('slider');
      if (!document.getElementById('play').textContent.includes('Play')) document.getElementById('play').click();
      slider.value = String(value);
      slider.dispatchEvent(new Event('input'));
      slider.dispatchEvent(new Event('change'));
    }, t);
    await page.waitForFunction((value) => Math.abs(swarmLive.time() - value) < 0.05, { timeout: 10000 }, t);
    await sleep(200);
    result.positions.push(await page.evaluate(() => ({ time: swarmLive.time(), robots: swarmLive.robots() })));
  }
  await page.screenshot({ path: path.join(out, 'replay.png') });
  // Played from the start at 4x: the header's clock and the replay's time are one time.
  await page.evaluate(() => {
    document.getElementById('speed').value = '4';
    document.getElementById('speed').dispatchEvent(new Event('change'));
    const slider = document.getElementById('slider');
    slider.value = '0';
    slider.dispatchEvent(new Event('change'));
    if (document.getElementById('play').textContent.includes('Play')) document.getElementById('play').click();
  });
  result.clocks = [];
  for (let i = 0; i < 12; i++) {
    await sleep(70);
    result.clocks.push(await page.evaluate(() => swarmLive.figures()));
  }
}

async function look(page, url, out, result) {
  await page.goto(url);
  await page.waitForFunction(() => window.swarmLive && swarmLive.draws >= 1, { timeout: 40000, polling: 'raf' });
  result.firstFigures = await page.evaluate(() => swarmLive.figures());
  await page.waitForFunction(() => swarmLive.draws > 3, { timeout: 40000 });
  result.rays = await page.evaluate(() => Object.fromEntries(swarmLive.robots().map((r) => [r.address, swarmLive.rayLengths(r.address)])));
  await page.screenshot({ path: path.join(out, 'look.png') });
}

async function refused(page, url, out, result) {
  await page.goto(url);
  await page.waitForFunction(() => window.swarmLive && swarmLive.message.includes('waiting for a free place'), { timeout: 40000 });
  result.waitingMessage = await page.evaluate(() => swarmLive.message);
  result.framesWhileWaiting = await page.evaluate(() => swarmLive.framesReceived);
  console.error('page waiting');
  await page.waitForFunction(() => swarmLive.framesReceived > 3 && swarmLive.message === '', { timeout: 60000 });
  result.framesAfter = await page.evaluate(() => swarmLive.framesReceived);
}

async function newrun(page, url, out, result) {
  await page.goto(url);
  await page.waitForFunction(() => window.swarmLive && swarmLive.draws > 3, { timeout: 40000 });
  result.firstArena = await page.evaluate(() => swarmLive.arena());
  console.error('page ready');
  await page.waitForFunction((first) => swarmLive.arena() && swarmLive.arena().width !== first.width && swarmLive.draws > 0,
    { timeout: 60000 }, result.firstArena);
  await sleep(1000);
  result.secondArena = await page.evaluate(() => swarmLive.arena());
  result.robots = await page.evaluate(() => swarmLive.robots());
  await page.screenshot({ path: path.join(out, 'newrun.png') });
}

async function slow(page, url, seconds, result) {
  // Throttled from the start: a stream already open keeps the speed it began with.
  const client = await page.target().createCDPSession();
  await client.send('Network.enable');
  await client.send('Network.emulateNetworkConditions',
    { offline: false, latency: 0, downloadThroughput: 100 * 1024, uploadThroughput: 100 * 1024 });
  await page.goto(url);
  await page.waitForFunction(() => window.swarmLive && swarmLive.draws > 0, { timeout: 40000 });
  // The page's clock against the run's: the first frame is the newest there is, and the run's
  // clock goes as the wall clock does (swarmsim runs in real time).
  const t0 = await page.evaluate(() => swarmLive.time());
  const wall0 = Date.now();
  result.samples = [];
  for (let i = 0; i < seconds; i++) {
    await sleep(1000);
    const shown = await page.evaluate(() => ({ time: swarmLive.time(), behind: swarmLive.behind(), dropped: swarmLive.dropped(),
      frames: swarmLive.framesReceived, text: swarmLive.figures().behind }));
    shown.trueBehind = (Date.now() - wall0) / 1000 - (shown.time - t0);
    result.samples.push(shown);
  }
}

async function gone(page, url, out, result) {
  await page.goto(url);
  await page.waitForFunction(() => window.swarmLive && swarmLive.draws > 0, { timeout: 40000 });
  console.error('page ready');
  await page.waitForFunction(() => swarmLive.message !== '', { timeout: 30000 });
  result.message = await page.evaluate(() => swarmLive.message);
  result.ended = await page.evaluate(() => swarmLive.ended);
  await page.screenshot({ path: path.join(out, 'gone.png') });
}

async function watch(page, url, seconds, result) {
  await page.goto(url);
  await page.waitForFunction(() => window.swarmLive && swarmLive.draws > 3, { timeout: 40000 });
  const address = (await page.evaluate(() => swarmLive.robots()))[0].address;
  const point = await page.evaluate((a) => swarmLive.screenPoint(a), address);
  await page.mouse.click(point.x, point.y);
  result.perSecond = [];
  for (let i = 0; i < seconds; i++) {
    await sleep(1000);
    result.perSecond.push(await page.evaluate(() => ({ time: swarmLive.time(), received: swarmLive.framesPerSecond(),
      drawn: swarmLive.drawsPerSecond(), offered: swarmLive.animationFramesPerSecond(), drawMs: swarmLive.meanDrawMs() })));
  }
}

async function main() {
  const [mode, url, out, timesText] = process.argv.slice(2);
  fs.mkdirSync(out, { recursive: true });
  const result = { mode, consoleErrors: [] };
  const { browser, userDataDir } = await launch();
  try {
    const page = await browser.newPage();
    page.on('console', (m) => { if (m.type() === 'error') result.consoleErrors.push(m.text()); });
    page.on('pageerror', (e) => result.consoleErrors.push(String(e)));
    if (mode === 'live') await live(page, url, out, result);
    else if (mode === 'gone') await gone(page, url, out, result);
    else if (mode === 'watch') await watch(page, url, Number(timesText), result);
    else if (mode === 'replay') await replay(page, url, out, timesText.split(',').map(Number), result);
    else if (mode === 'look') await look(page, url, out, result);
    else if (mode === 'refused') await refused(page, url, out, result);
    else if (mode === 'newrun') await newrun(page, url, out, result);
    else if (mode === 'slow') await slow(page, url, Number(timesText), result);
    else throw new Error(`unknown mode ${mode}`);
  } finally {
    fs.writeFileSync(path.join(out, 'result.json'), JSON.stringify(result));
    await browser.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(`live-page-driver: ${e.message}`);
  process.exit(1);
});
