// LAS files written by `orvane export --format las` from a recording of the emulator, read by
// independent readers from npm and compared point for point with the recording:
//   - @loaders.gl/las (its LAS 1.4 reader, LAZRsLoader): positions, intensity, point count and
//     bounds;
//   - copc (Las.Header, Las.Vlr, Las.ExtraBytes, Las.View): every header field, the VLRs, the
//     extra bytes described by their VLR, GPS time and the return numbers.
// The reference is the recording's points as JSON (tests/tools/frame_points_json), valid ones
// kept.
//
// Environment: ORVANE_CLI (the orvane tool), ORVANE_POINTS_JSON (the JSON dump), ORVANE_NODE_MODULES
// (where the build installed web/package-lock.json's packages).
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {mkdtempSync, readFileSync, rmSync, existsSync} from 'node:fs';
import {createRequire} from 'node:module';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {after, before, test} from 'node:test';
import {pathToFileURL} from 'node:url';

const cli = process.env.ORVANE_CLI;
const pointsJson = process.env.ORVANE_POINTS_JSON;
const nodeModules = process.env.ORVANE_NODE_MODULES;
const require = createRequire(join(nodeModules, 'noop.js'));
const {Las} = require('copc');

const lasDir = join(nodeModules, '@loaders.gl/las/dist');
const {LAZRsLoader} = await import(pathToFileURL(join(lasDir, 'index.js')));
// The loader's WebAssembly part (LAZ only) fetches its module by URL, which Node cannot do for a
// file: it is handed the bytes instead, once, before any parse.
const {default: initLazRs} = await import(pathToFileURL(join(lasDir, 'libs/laz-rs-wasm/laz_rs_wasm.js')));
await initLazRs({module_or_path: readFileSync(join(lasDir, 'libs/laz-rs-wasm/laz_rs_wasm_bg.wasm'))});

const kScale = 0.0001;
// Within LAS's 0.1 mm step: rounding to the step is at most half of it.
const kTolerance = 0.5e-4 + 1e-9;

let dir;
before(() => {
  dir = mkdtempSync(join(tmpdir(), 'orvane_las_'));
  // The emulator in-process on 127.0.0.1, three frames recorded to demo.orvn.
  execFileSync(cli, ['demo', '--out', dir, '--frames', '3'], {stdio: ['ignore', 'ignore', 'inherit']});
});
after(() => rmSync(dir, {recursive: true, force: true}));

function run(...args) {
  return execFileSync(cli, args, {encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit']});
}

// A point of the reference: [x, y, z, intensity (reflectance dB), radial_velocity, snr, t, ring,
// azimuth_index, status, valid].
const kReflectance = 3, kRadialVelocity = 4, kSnr = 5, kT = 6, kValid = 10;
function reference(first, end) {
  const out = join(dir, `reference_${first ?? 'all'}.json`);
  const args = [join(dir, 'demo.orvn'), out];
  if (first !== undefined) args.push(String(first), String(end));
  execFileSync(pointsJson, args, {stdio: ['ignore', 'ignore', 'inherit']});
  return JSON.parse(readFileSync(out, 'utf8')).frames.map(
      (f) => ({...f, points: f.points.filter((p) => p[kValid] === 1)}));
}

// The values the writer promises, computed here from their stated definitions.
const f32 = (v) => (typeof v === 'string' ? Number(v) : Math.fround(v));
function intensity(db) {
  const v = Math.round((f32(db) + 128) * 256);
  return Number.isNaN(v) || v <= 0 ? 0 : Math.min(v, 65535);
}
const kLeapSeconds = [362793600, 394329600, 425865600, 489024000, 567993600, 631152000,
  662688000, 709948800, 741484800, 773020800, 820454400, 867715200, 915148800, 1136073600,
  1230768000, 1341100800, 1435708800, 1483228800];
function gpsTime(seconds, nanoseconds) {
  const s = seconds + Math.floor(nanoseconds / 1e9);
  const ns = nanoseconds % 1e9;
  const leap = kLeapSeconds.filter((t) => s >= t).length;
  return s - 315964800 + leap - 1e9 + ns * 1e-9;
}

async function readBoth(file) {
  const bytes = readFileSync(file);
  const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  // Called directly, the loader does not merge its defaults in: colorDepth is given (point
  // format 6 has no colours) so that it does not warn of a missing one.
  const mesh = await LAZRsLoader.parse(buffer, {las: {fp64: true, colorDepth: 8}});
  const header = Las.Header.parse(bytes);
  const getter = async (begin, end) => new Uint8Array(bytes.subarray(begin, end));
  const vlrs = await Las.Vlr.walk(getter, header);
  return {bytes, mesh, header, vlrs};
}

// Every point of the file against the reference frames, in order, through both readers.
function checkPoints({bytes, mesh, header, vlrs}, frames) {
  const expected = frames.flatMap((f) => f.points.map((p) => ({f, p})));
  assert.ok(expected.length > 1000, `the recording has ${expected.length} valid points`);

  // loaders.gl
  assert.equal(mesh.header.vertexCount, expected.length);
  assert.equal(mesh.loaderData.pointsCount, expected.length);
  const pos = mesh.attributes.POSITION.value;
  const inten = mesh.attributes.intensity.value;
  // copc
  const ebVlr = Las.Vlr.at(vlrs, 'LASF_Spec', 4);
  const eb = Las.ExtraBytes.parse(bytes.subarray(ebVlr.contentOffset, ebVlr.contentOffset + ebVlr.contentLength));
  assert.deepEqual(eb.map((e) => [e.name, e.type, e.length]), [['radial_velocity', 'float', 4], ['snr', 'float', 4]]);
  const view = Las.View.create(
      bytes.subarray(header.pointDataOffset, header.pointDataOffset + expected.length * header.pointDataRecordLength),
      header, eb);
  assert.equal(view.pointCount, expected.length);
  const get = Object.fromEntries(['X', 'Y', 'Z', 'Intensity', 'ReturnNumber', 'NumberOfReturns',
    'GpsTime', 'Classification', 'radial_velocity', 'snr'].map((n) => [n, view.getter(n)]));

  const lo = [Infinity, Infinity, Infinity];
  const hi = [-Infinity, -Infinity, -Infinity];
  expected.forEach(({f, p}, i) => {
    const where = `point ${i} (frame ${f.position})`;
    for (let k = 0; k < 3; ++k) {
      const v = pos[3 * i + k];
      assert.ok(Math.abs(v - f32(p[k])) <= kTolerance, `${where}: coordinate ${k} ${v} vs ${p[k]}`);
      assert.equal([get.X, get.Y, get.Z][k](i), v, where);
      lo[k] = Math.min(lo[k], v);
      hi[k] = Math.max(hi[k], v);
    }
    assert.equal(inten[i], intensity(p[kReflectance]), `${where}: intensity`);
    assert.equal(get.Intensity(i), inten[i], where);
    assert.equal(get.ReturnNumber(i), 1, where);
    assert.equal(get.NumberOfReturns(i), 1, where);
    assert.equal(get.Classification(i), 0, where);
    const t = gpsTime(f.sec, f.nanosec + p[kT]);
    assert.ok(Math.abs(get.GpsTime(i) - t) < 1e-6, `${where}: GPS time ${get.GpsTime(i)} vs ${t}`);
    assert.equal(get.radial_velocity(i), f32(p[kRadialVelocity]), `${where}: radial velocity`);
    assert.equal(get.snr(i), f32(p[kSnr]), `${where}: SNR`);
  });
  // Header bounds: exactly those of the stored points, by both readers.
  assert.deepEqual(header.min, lo);
  assert.deepEqual(header.max, hi);
  assert.deepEqual(mesh.loaderData.mins, lo);
  assert.deepEqual(mesh.loaderData.maxs, hi);
}

function checkHeader({bytes, header, vlrs}, points, device) {
  assert.equal(header.majorVersion, 1);
  assert.equal(header.minorVersion, 4);
  assert.equal(header.pointDataRecordFormat, 6);
  assert.equal(header.pointDataRecordLength, 38);
  assert.equal(header.headerLength, 375);
  assert.equal(header.globalEncoding, 0b10001, 'adjusted standard GPS time, WKT CRS');
  assert.equal(header.pointCount, points);
  assert.deepEqual(header.pointCountByReturn, [points, ...Array(14).fill(0)]);
  assert.equal(bytes.readUInt32LE(107), 0, 'legacy point count: 0 for record format 6');
  assert.deepEqual(header.scale, [kScale, kScale, kScale]);
  assert.deepEqual(header.offset, [0, 0, 0]);
  assert.equal(header.evlrCount, 0);
  assert.equal(header.vlrCount, 2);
  assert.equal(bytes.length, header.pointDataOffset + points * 38);
  assert.match(header.generatingSoftware, /^orvane \d+\.\d+\.\d+$/);
  assert.equal(header.systemIdentifier, device);
  const wkt = Las.Vlr.at(vlrs, 'LASF_Projection', 2112);
  const text = bytes.subarray(wkt.contentOffset, wkt.contentOffset + wkt.contentLength).toString('latin1');
  assert.match(text, /^LOCAL_CS\[.*UNIT\["metre",1/);
}

test('orvane export demo.orvn --format las --frames 0:1 agrees with the recording point for point', async () => {
  const out = join(dir, 'D');
  const said = run('export', join(dir, 'demo.orvn'), '--format', 'las', '--frames', '0:1', '--out', out);
  assert.match(said, /^Exported 1 frame \(\d+ points\) to .* as las/);
  assert.ok(!existsSync(join(out, 'frame_000001.las')));
  const frames = reference(0, 1);
  const file = await readBoth(join(out, 'frame_000000.las'));
  checkHeader(file, frames[0].points.length, frames[0].device);
  checkPoints(file, frames);
});

test('--one-file puts every frame of the recording into one file, in order', async () => {
  const out = join(dir, 'one');
  const said = run('export', join(dir, 'demo.orvn'), '--format', 'las', '--one-file', '--out', out);
  const frames = reference();
  assert.equal(frames.length, 3);
  const points = frames.reduce((n, f) => n + f.points.length, 0);
  assert.ok(said.startsWith(`Exported 3 frames (${points} points) to ${join(out, 'demo.las')} as las`), said);
  const file = await readBoth(join(out, 'demo.las'));
  checkHeader(file, points, frames[0].device);
  checkPoints(file, frames);
});
