// Reads an MCAP file of several sensors the orvane tool exported (orvane export A B ... --format
// mcap --config a --config b ...) with independent readers from npm and checks it:
//
//   node mcap_fleet_read.mjs FILE.mcap EXPECT.json
//
// EXPECT.json: {"ns", "parent_frame_id", "sensors": [{"frame_id", "pose": {x, y, z, roll_deg,
// pitch_deg, yaw_deg}}], "clouds"}. Checked: every message decoded by
// @foxglove/rosmsg2-serialization from the file's own schemas; each sensor's topics; one
// /tf_static message with every sensor's transform, in order; the merged clouds' layout, and
// each of their points equal to the valid point of the sensor its `sensor` field names, in one
// of that sensor's clouds stamped within a second after the merged cloud's stamp, moved into the
// parent frame by the transform /tf_static holds (computed here from the quaternion). "clouds"
// may be {"min": N} for a live recording. Exits 1 with the first difference.
import { readFileSync } from "node:fs";
import { McapIndexedReader } from "@mcap/core";
import { parse } from "@foxglove/rosmsg";
import { MessageReader } from "@foxglove/rosmsg2-serialization";
import { decompress } from "fzstd";

const [file, expectFile] = process.argv.slice(2);
const bytes = new Uint8Array(readFileSync(file));
const expect = JSON.parse(readFileSync(expectFile, "utf8"));

function check(cond, message) {
  if (!cond) {
    console.error(`mcap_fleet_read: ${file}: ${message}`);
    process.exit(1);
  }
}
const decompressHandlers = { zstd: (data, size) => decompress(data, new Uint8Array(Number(size))) };
const reader = await McapIndexedReader.Initialize({
  readable: {
    size: async () => BigInt(bytes.length),
    read: async (offset, length) => bytes.subarray(Number(offset), Number(offset + length)),
  },
  decompressHandlers,
});
const readers = new Map();
for (const [id, schema] of reader.schemasById) {
  const defs = parse(new TextDecoder().decode(schema.data), { ros2: true });
  readers.set(id, new MessageReader(defs));
}
const topics = new Map();
for (const ch of reader.channelsById.values()) topics.set(ch.topic, reader.schemasById.get(ch.schemaId).name);
const ns = expect.ns === "/" ? "" : expect.ns;
const want = {
  [`${ns}/points`]: "sensor_msgs/msg/PointCloud2",
  [`${ns}/diagnostics`]: "diagnostic_msgs/msg/DiagnosticArray",
  "/tf_static": "tf2_msgs/msg/TFMessage",
};
for (const s of expect.sensors) want[`${ns}/${s.frame_id}/points`] = "sensor_msgs/msg/PointCloud2";
for (const [topic, type] of Object.entries(want)) {
  check(topics.get(topic) === type, `topic ${topic} (${type}) missing`);
}

const stampOf = (h) => `${h.stamp.sec}.${String(h.stamp.nanosec).padStart(9, "0")}`;
const tfs = [], merged = [], diagnostics = [];
const own = expect.sensors.map(() => new Map());  // per sensor: stamp -> valid points
let lastLog = 0n;
for await (const m of reader.readMessages()) {
  check(m.logTime >= lastLog, "messages out of log-time order");
  lastLog = m.logTime;
  const ch = reader.channelsById.get(m.channelId);
  const msg = readers.get(ch.schemaId).readMessage(m.data);
  if (ch.topic === "/tf_static") {
    tfs.push(msg);
    check(merged.length === 0, "/tf_static after the first merged cloud");
  } else if (ch.topic === `${ns}/points`) {
    merged.push(msg);
  } else if (ch.topic === `${ns}/diagnostics`) {
    diagnostics.push(msg);
  } else if (ch.topic.endsWith("/points")) {
    const k = expect.sensors.findIndex((s) => ch.topic === `${ns}/${s.frame_id}/points`);
    check(k >= 0, `unexpected topic ${ch.topic}`);
    check(msg.header.frame_id === expect.sensors[k].frame_id, `${ch.topic}: frame_id ${msg.header.frame_id}`);
    const view = new DataView(msg.data.buffer, msg.data.byteOffset, msg.data.byteLength);
    const points = [];
    for (let i = 0; i < msg.width * msg.height; ++i) {
      const o = i * msg.point_step;
      const p = [0, 4, 8, 16, 12, 20].map((d) => view.getFloat32(o + d, true));
      if (!Number.isNaN(p[0])) points.push(p);
    }
    own[k].set(stampOf(msg.header), points);
  }
}

check(tfs.length === 1, `${tfs.length} /tf_static messages`);
const transforms = tfs[0].transforms;
check(transforms.length === expect.sensors.length,
      `/tf_static holds ${transforms.length} transforms for ${expect.sensors.length} sensors`);
const rad = Math.PI / 180;
const moves = transforms.map((t, k) => {
  const s = expect.sensors[k];
  check(t.header.frame_id === expect.parent_frame_id && t.child_frame_id === s.frame_id,
        `transform ${k}: ${t.header.frame_id} -> ${t.child_frame_id}`);
  const p = s.pose, tr = t.transform.translation, q = t.transform.rotation;
  check(Math.abs(tr.x - Math.fround(p.x)) < 1e-6 && Math.abs(tr.y - Math.fround(p.y)) < 1e-6 &&
        Math.abs(tr.z - Math.fround(p.z)) < 1e-6, `transform ${k}: translation ${JSON.stringify(tr)}`);
  // The rotation of the quaternion; its yaw about z checks the order of the angles.
  const R = [
    [1 - 2 * (q.y * q.y + q.z * q.z), 2 * (q.x * q.y - q.z * q.w), 2 * (q.x * q.z + q.y * q.w)],
    [2 * (q.x * q.y + q.z * q.w), 1 - 2 * (q.x * q.x + q.z * q.z), 2 * (q.y * q.z - q.x * q.w)],
    [2 * (q.x * q.z - q.y * q.w), 2 * (q.y * q.z + q.x * q.w), 1 - 2 * (q.x * q.x + q.y * q.y)],
  ];
  if (p.roll_deg === 0 && p.pitch_deg === 0) {
    check(Math.abs(Math.atan2(R[1][0], R[0][0]) - Math.atan2(Math.sin(p.yaw_deg * rad), Math.cos(p.yaw_deg * rad))) < 1e-6,
          `transform ${k}: yaw`);
  }
  return ([x, y, z]) => R.map((row, i) => row[0] * x + row[1] * y + row[2] * z + [tr.x, tr.y, tr.z][i]);
});

const wantClouds = expect.clouds;
check(typeof wantClouds === "number" ? merged.length === wantClouds : merged.length >= wantClouds.min,
      `${merged.length} merged clouds, expected ${JSON.stringify(wantClouds)}`);
const nsOf = (h) => BigInt(h.stamp.sec) * 1000000000n + BigInt(h.stamp.nanosec);
let points = 0, complete = 0;
for (const [c, msg] of merged.entries()) {
  check(msg.header.frame_id === expect.parent_frame_id, `cloud ${c}: frame_id ${msg.header.frame_id}`);
  check(msg.fields.map((f) => `${f.name}:${f.offset}:${f.datatype}`).join(",") ===
        "x:0:7,y:4:7,z:8:7,intensity:12:7,radial_velocity:16:7,snr:20:7,t:24:6,sensor:28:4",
        `cloud ${c}: fields`);
  check(msg.point_step === 32 && msg.height === 1 && msg.is_dense && msg.row_step === msg.width * 32,
        `cloud ${c}: layout`);
  const view = new DataView(msg.data.buffer, msg.data.byteOffset, msg.data.byteLength);
  // Each sensor's points, in order; sensor 0's first.
  const bySensor = expect.sensors.map(() => []);
  let last = 0;
  for (let i = 0; i < msg.width; ++i) {
    const o = i * 32;
    const k = view.getUint16(o + 28, true);
    check(k < expect.sensors.length && k >= last, `cloud ${c} point ${i}: sensor ${k} after ${last}`);
    last = k;
    bySensor[k].push([0, 4, 8, 16, 12, 20].map((d) => view.getFloat32(o + d, true)));
  }
  const stamp = nsOf(msg.header);
  let present = 0;
  for (const [k, got] of bySensor.entries()) {
    if (got.length === 0) continue;
    ++present;
    // The sensor's own cloud these points came from: stamped at or after the merged stamp, with
    // as many valid points, the same points once moved. An organised cloud orders its points by
    // row and column, a merged cloud as the frame has them: both are compared sorted by what the
    // move leaves as it is (radial velocity, intensity, SNR), then by x.
    const close = (g, q) => q.every((v, j) => Math.abs(g[j] - v) < 1e-4);
    const order = (a, b) => a[3] - b[3] || a[4] - b[4] || a[5] - b[5] || a[0] - b[0];
    got.sort(order);
    let ref;
    for (const [s, pts] of own[k]) {
      const t = BigInt(s.replace(".", ""));
      if (t < stamp || t - stamp > 1000000000n || pts.length !== got.length) continue;
      const moved = pts.map((p) => [...moves[k](p), p[3], p[4], p[5]]).sort(order);
      if (moved.every((q, i) => close(got[i], q.slice(0, 3)) && got[i][3] === q[3])) ref = moved;
    }
    check(ref, `cloud ${c}: no cloud of ${expect.sensors[k].frame_id} stamped within a second ` +
               `holds its ${got.length} points, moved by its transform`);
  }
  complete += present === expect.sensors.length;
  points += msg.width;
}
if (expect.complete !== undefined) {
  const wantComplete = expect.complete;
  check(typeof wantComplete === "number" ? complete === wantComplete : complete >= wantComplete.min,
        `${complete} merged clouds with every sensor, expected ${JSON.stringify(wantComplete)}`);
}
check(diagnostics.length >= 1, "no diagnostics");
const names = diagnostics.at(-1).status.map((s) => s.name);
check(names.includes("orvane: merge") &&
      expect.sensors.every((s) => names.includes(`orvane ${s.frame_id}: merge`)), `diagnostics: ${names}`);
console.log(`mcap_fleet_read: ${file}: ${expect.sensors.length} sensors, ${merged.length} merged clouds ` +
            `(${complete} with all) of ` +
            `${points} points, each equal to its sensor's point in the parent frame`);
