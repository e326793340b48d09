// Reads an MCAP file the orvane tool exported with independent readers from npm and checks it
// against the recording it came from (its points dumped to JSON by frame_points_json):
//
//   node mcap_read.mjs FILE.mcap POINTS.json EXPECT.json
//
// EXPECT.json: {"ns", "frame_id", "parent_frame_id", "pose": {x, y, z, roll_deg, pitch_deg,
// yaw_deg}, "valid_only"}. Checked: the file by @mcap/core's indexed reader (summary CRC, chunk
// CRCs) and its stream reader (every record), the data section's CRC by @foxglove/crc; every
// schema parsed by @foxglove/rosmsg and equal to @foxglove/rosmsg-msgs-common's ROS 2
// definitions; every message decoded by @foxglove/rosmsg2-serialization; the statistics'
// counts; every cloud equal, point for point and field by field, to the recording's frame;
// /tf_static holding the pose's transform. Exits 1 with the first difference.
import { readFileSync } from "node:fs";
import { McapIndexedReader, McapStreamReader } from "@mcap/core";
import { crc32 } from "@foxglove/crc";
import { parse } from "@foxglove/rosmsg";
import { MessageReader } from "@foxglove/rosmsg2-serialization";
import { ros2jazzy } from "@foxglove/rosmsg-msgs-common";
import { decompress } from "fzstd";

const [file, pointsFile, expectFile] = process.argv.slice(2);
const bytes = new Uint8Array(readFileSync(file));
const recording = JSON.parse(readFileSync(pointsFile, "utf8"));
const expect = JSON.parse(readFileSync(expectFile, "utf8"));

function check(cond, message) {
  if (!cond) {
    console.error(`mcap_read: ${file}: ${message}`);
    process.exit(1);
  }
}
const decompressHandlers = { zstd: (data, size) => decompress(data, new Uint8Array(Number(size))) };

// --- The whole file as a stream: every record, chunk CRCs checked, the data section's CRC.
const stream = new McapStreamReader({ decompressHandlers, validateCrcs: true });
stream.append(bytes);
let dataEnd, footer, header, streamMessages = 0;
for (let r; (r = stream.nextRecord()); ) {
  if (r.type === "Header") header = r;
  if (r.type === "Message") ++streamMessages;
  if (r.type === "DataEnd") dataEnd = r;
  if (r.type === "Footer") footer = r;
}
check(stream.done(), "the stream reader did not reach the end magic");
check(header && header.profile === "ros2", `profile ${header?.profile}`);
check(header.library.startsWith("orvane "), `library ${header.library}`);
check(dataEnd && footer, "no DataEnd or Footer");
const dataEndOffset = Number(footer.summaryStart) - (1 + 8 + 4);
check(dataEnd.dataSectionCrc === crc32(bytes.subarray(0, dataEndOffset)),
      "data section CRC differs");

// --- Indexed: the summary.
const reader = await McapIndexedReader.Initialize({
  readable: {
    size: async () => BigInt(bytes.length),
    read: async (offset, length) => bytes.subarray(Number(offset), Number(offset + length)),
  },
  decompressHandlers,
});
check(reader.chunkIndexes.length > 0, "no chunk index");
const stats = reader.statistics;
check(stats, "no statistics");

// --- Schemas against the common ROS 2 definitions.
const shortName = (n) => n.replace("/msg/", "/");
function comparable(def) {
  return def.definitions.map((f) => ({
    name: f.name, type: shortName(f.type), isArray: !!f.isArray, arrayLength: f.arrayLength,
    isConstant: !!f.isConstant, value: f.isConstant ? Number(f.value) : undefined,
    defaultValue: f.defaultValue,
  }));
}
const readers = new Map();
for (const [id, schema] of reader.schemasById) {
  check(schema.encoding === "ros2msg", `schema ${schema.name}: encoding ${schema.encoding}`);
  const text = new TextDecoder().decode(schema.data);
  const defs = parse(text, { ros2: true });
  defs[0].name = schema.name;
  for (const def of defs) {
    const common = ros2jazzy[shortName(def.name)];
    check(common, `${def.name}: not a common ROS 2 message`);
    const ours = JSON.stringify(comparable(def)), theirs = JSON.stringify(comparable(common));
    check(ours === theirs, `${def.name} differs from the ROS 2 definition:\n${ours}\n${theirs}`);
  }
  readers.set(id, new MessageReader(defs));
}

// --- Channels.
const topics = new Map();
for (const [id, ch] of reader.channelsById) {
  check(ch.messageEncoding === "cdr", `${ch.topic}: encoding ${ch.messageEncoding}`);
  const qos = ch.metadata.get("offered_qos_profiles");
  check(qos && qos.startsWith("- history: keep_last\n"), `${ch.topic}: offered_qos_profiles ${qos}`);
  topics.set(ch.topic, { id, schema: reader.schemasById.get(ch.schemaId).name, qos });
}
const ns = expect.ns === "/" ? "" : expect.ns;
const want = {
  [`${ns}/points`]: "sensor_msgs/msg/PointCloud2",
  [`${ns}/diagnostics`]: "diagnostic_msgs/msg/DiagnosticArray",
  [`${ns}/ego_velocity`]: "geometry_msgs/msg/TwistWithCovarianceStamped",
  "/tf_static": "tf2_msgs/msg/TFMessage",
};
for (const [topic, type] of Object.entries(want)) {
  check(topics.get(topic)?.schema === type, `topic ${topic} (${type}) missing`);
}
check(topics.get("/tf_static").qos.includes("durability: transient_local"), "tf_static QoS");

// --- Every message, in log-time order.
const counts = new Map();
let total = 0, frame = 0, tf = 0, diagnostics = 0, twists = 0, lastLog = 0n;
const nan = (v) => Number.isNaN(v);
for await (const m of reader.readMessages()) {
  ++total;
  counts.set(m.channelId, (counts.get(m.channelId) ?? 0) + 1);
  check(m.logTime >= lastLog, "messages out of log-time order");
  lastLog = m.logTime;
  const ch = reader.channelsById.get(m.channelId);
  const msg = readers.get(ch.schemaId).readMessage(m.data);
  if (ch.topic === "/tf_static") {
    ++tf;
    check(frame === 0, "/tf_static after the first frame");
    check(msg.transforms.length === 1, "one transform");
    const t = msg.transforms[0];
    check(t.header.frame_id === expect.parent_frame_id, `tf parent ${t.header.frame_id}`);
    check(t.child_frame_id === expect.frame_id, `tf child ${t.child_frame_id}`);
    const p = expect.pose;
    const close = (a, b) => Math.abs(a - b) < 1e-6;
    const tr = t.transform.translation;
    check(close(tr.x, Math.fround(p.x)) && close(tr.y, Math.fround(p.y)) && close(tr.z, Math.fround(p.z)),
          `translation ${JSON.stringify(tr)}`);
    // R = Rz(yaw) Ry(pitch) Rx(roll), as tf2's setRPY.
    const rad = Math.PI / 180, [r, pi, y] = [p.roll_deg * rad / 2, p.pitch_deg * rad / 2, p.yaw_deg * rad / 2];
    const q = {
      x: Math.sin(r) * Math.cos(pi) * Math.cos(y) - Math.cos(r) * Math.sin(pi) * Math.sin(y),
      y: Math.cos(r) * Math.sin(pi) * Math.cos(y) + Math.sin(r) * Math.cos(pi) * Math.sin(y),
      z: Math.cos(r) * Math.cos(pi) * Math.sin(y) - Math.sin(r) * Math.sin(pi) * Math.cos(y),
      w: Math.cos(r) * Math.cos(pi) * Math.cos(y) + Math.sin(r) * Math.sin(pi) * Math.sin(y),
    };
    const rot = t.transform.rotation;
    const sign = Math.sign(rot.w * q.w + rot.x * q.x + rot.y * q.y + rot.z * q.z) || 1;
    check(["x", "y", "z", "w"].every((k) => Math.abs(rot[k] - sign * q[k]) < 1e-5),
          `rotation ${JSON.stringify(rot)}, expected ${JSON.stringify(q)}`);
  } else if (ch.topic.endsWith("/ego_velocity")) {
    // Follows its frame's cloud, with the cloud's stamp: the emulator's sensor stands still.
    ++twists;
    const f = recording.frames[frame - 1];
    check(f, "an ego velocity before the first cloud");
    check(msg.header.frame_id === expect.frame_id, `twist frame_id ${msg.header.frame_id}`);
    check(msg.header.stamp.sec === f.sec && msg.header.stamp.nanosec === f.nanosec,
          `frame ${frame - 1}: twist stamp ${msg.header.stamp.sec}.${msg.header.stamp.nanosec}`);
    const v = msg.twist.twist.linear, c = msg.twist.covariance;
    check(Math.hypot(v.x, v.y, v.z) < 0.05, `frame ${frame - 1}: ego velocity ${JSON.stringify(v)}`);
    check(c.length === 36 && c[0] > 0 && c[35] === 1e6, "twist covariance");
  } else if (ch.topic.endsWith("/diagnostics")) {
    ++diagnostics;
    check(msg.status.length >= 1 && msg.status[0].name.startsWith("orvane: "), "diagnostic status");
    check(msg.header.frame_id === expect.frame_id, "diagnostics frame_id");
  } else {
    const f = recording.frames[frame];
    check(f, `more clouds than the recording's ${recording.frames.length} frames`);
    check(msg.header.frame_id === expect.frame_id, `frame_id ${msg.header.frame_id}`);
    check(msg.header.stamp.sec === f.sec && msg.header.stamp.nanosec === f.nanosec,
          `frame ${frame}: stamp ${msg.header.stamp.sec}.${msg.header.stamp.nanosec}`);
    check(m.publishTime === BigInt(f.sec) * 1000000000n + BigInt(f.nanosec), `frame ${frame}: publish time`);
    const names = msg.fields.map((x) => x.name).join(",");
    check(names === "x,y,z,intensity,radial_velocity,snr,t,ring,azimuth_index,status", names);
    check(msg.point_step === 36 && !msg.is_bigendian, "point layout");
    const n = msg.width * msg.height;
    const points = expect.valid_only ? f.points.filter((p) => p[10] === 1) : f.points;
    check(n === points.length, `frame ${frame}: ${n} points, the recording has ${points.length}`);
    check(msg.data.length === n * 36 && msg.row_step === msg.width * 36, "data length");
    const view = new DataView(msg.data.buffer, msg.data.byteOffset, msg.data.byteLength);
    const got = [];
    for (let i = 0; i < n; ++i) {
      const o = i * 36;
      got.push([view.getFloat32(o, true), view.getFloat32(o + 4, true), view.getFloat32(o + 8, true),
                view.getFloat32(o + 12, true), view.getFloat32(o + 16, true), view.getFloat32(o + 20, true),
                view.getUint32(o + 24, true), view.getUint16(o + 28, true), view.getUint16(o + 30, true),
                view.getUint8(o + 32)]);
    }
    // An organised cloud orders points by ring and azimuth; compare in that order.
    const key = (p) => p[7] * 65536 * 4294967296 + p[8] * 4294967296 + p[6];
    const byKey = (a, b) => key(a) - key(b);
    const ref = points.map((p) => p.slice()).sort(byKey);
    got.sort(byKey);
    let dense = true;
    for (let i = 0; i < n; ++i) {
      const [g, r] = [got[i], ref[i]];
      const valid = r[10] === 1;
      dense &&= valid;
      for (let k = 0; k < 10; ++k) {
        let expected = k < 6 ? Math.fround(Number(r[k])) : r[k];
        if (k < 3 && !valid) expected = NaN;  // invalid points carry NaN coordinates
        if (k === 9) expected = Math.min(r[k], 255);
        const same = nan(expected) ? nan(g[k]) : g[k] === expected;
        check(same, `frame ${frame} point ${i} field ${k}: ${g[k]}, the recording has ${expected}`);
      }
    }
    check(msg.is_dense === dense, `frame ${frame}: is_dense ${msg.is_dense}`);
    ++frame;
  }
}
check(frame === recording.frames.length, `${frame} clouds, the recording has ${recording.frames.length} frames`);
check(tf === 1, `${tf} /tf_static messages`);
check(diagnostics >= 1, "no diagnostics");
// Every frame of the emulator's room gives an estimate; a line scan's frames give none.
const wantTwists = expect.ego_velocities === false ? 0 : frame;
check(twists === wantTwists, `${twists} ego velocities for ${frame} clouds, expected ${wantTwists}`);
check(total === streamMessages, "the indexed and the stream reader disagree on the messages");
check(stats.messageCount === BigInt(total), `statistics: ${stats.messageCount} messages, read ${total}`);
check(stats.chunkCount === reader.chunkIndexes.length, "statistics: chunk count");
for (const [id, n] of counts) {
  check(stats.channelMessageCounts.get(id) === BigInt(n), `statistics: channel ${id} count`);
}
console.log(`mcap_read: ${file}: ${frame} clouds, ${twists} ego velocities, ${diagnostics} diagnostics, ` +
            `${tf} tf_static; ` +
            `${reader.chunkIndexes.length} chunks; every point equal to the recording`);
