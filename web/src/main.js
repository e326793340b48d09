// The page of `orvane view`: draws the frames the tool streams over a WebSocket as a point
// cloud, with a status panel, colour maps and, for recordings, playback controls.
//
// Frames arrive as binary messages (see decodeFrame), status as JSON text. The picture is drawn
// only when something changed (a frame, the camera, a setting), so an idle page costs nothing.
import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';
// The tool's tables, written at build time from its C++ (tools/orvane/view_page_tables.cpp): the
// frame message's layout, the status codes with their labels and colours, the colour stops of
// its PNG renderings.
import {
  FRAME_MAGIC,
  FRAME_HEADER_BYTES,
  HEADER_AT,
  POINT_ARRAYS,
  POINT_BYTES,
  STATUS_LEGEND,
  STATUS_COLOURS,
  STATUS_OTHER,
  VELOCITY_ZERO,
  VELOCITY_RED,
  VELOCITY_BLUE,
  MOTION_COLOURS,
  VIRIDIS,
  FLAG_MERGED,
  SENSOR_TABLE_AT,
  SENSOR_COUNT_BYTES,
  SENSOR_ENTRY_AT,
  SENSOR_ARRAY,
  SENSOR_COLOURS,
} from './tables.js';

const ARRAY_TYPES = { f32: Float32Array, u8: Uint8Array };

const $ = (id) => document.getElementById(id);
const glslVec3 = (c) => `vec3(${c.map((v) => (v / 255).toFixed(4)).join(', ')})`;
// The body of a colour map over evenly spaced stops, for t scaled to [0, stops - 1].
const glslStops = (stops) =>
  stops
    .slice(0, -1)
    .map((c, i) => {
      const segment = `mix(${glslVec3(c)}, ${glslVec3(stops[i + 1])}, t - ${i}.0)`;
      const last = i === stops.length - 2;
      return last ? `  return ${segment};` : `  if (t < ${i + 1}.0) return ${segment};`;
    })
    .join('\n');

const vertexShader = `
uniform int mode;          // 0 velocity, 1 range, 2 reflectance, 3 status, 4 moving points,
                           // 5 sensor
uniform float pointSize;
uniform float velocityLimit;
uniform float rangeMax;
uniform float reflectanceMax;
uniform bool showInvalid;
uniform vec3 statusColours[${STATUS_COLOURS.length}];
uniform vec3 statusOther;
uniform vec3 sensorColours[${SENSOR_COLOURS.length}];
attribute float velocity;
attribute float reflectance;
attribute float range;
attribute float status;
attribute float motion;    // 0 unknown, 1 static, 2 moving
attribute float sensor;    // a merged cloud's sensor of the point; 0 for one sensor's frames
varying vec3 vColour;

vec3 viridis(float t) {
  t = clamp(t, 0.0, 1.0) * ${VIRIDIS.length - 1}.0;
${glslStops(VIRIDIS)}
}

void main() {
  bool valid = abs(status - 1.0) < 0.5;
  if (!valid && !showInvalid) {
    gl_Position = vec4(2.0, 2.0, 2.0, 1.0);  // outside the view
    gl_PointSize = 0.0;
    return;
  }
  if (mode == 0) {
    float t = clamp(velocity / velocityLimit, -1.0, 1.0);
    vColour = t >= 0.0 ? mix(${glslVec3(VELOCITY_ZERO)}, ${glslVec3(VELOCITY_RED)}, t)
                       : mix(${glslVec3(VELOCITY_ZERO)}, ${glslVec3(VELOCITY_BLUE)}, -t);
  } else if (mode == 1) {
    vColour = viridis(range / rangeMax);
  } else if (mode == 4) {
    vColour = motion > 1.5 ? ${glslVec3(MOTION_COLOURS[2])}
            : motion > 0.5 ? ${glslVec3(MOTION_COLOURS[1])} : ${glslVec3(MOTION_COLOURS[0])};
  } else if (mode == 2) {
    vColour = viridis(reflectance / reflectanceMax);
  } else if (mode == 5) {
    int k = int(sensor + 0.5);
    vColour = sensorColours[k - (k / ${SENSOR_COLOURS.length}) * ${SENSOR_COLOURS.length}];
  } else {
    int code = int(status + 0.5);
    vColour = code < ${STATUS_COLOURS.length} ? statusColours[code] : statusOther;
  }
  gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
  gl_PointSize = pointSize;
}
`;

const fragmentShader = `
varying vec3 vColour;
void main() {
  gl_FragColor = vec4(vColour, 1.0);
}
`;

// Parses one frame message; throws on a message that does not hold what its header says.
function decodeFrame(buffer) {
  if (buffer.byteLength < FRAME_HEADER_BYTES) throw new Error('short frame message');
  const dv = new DataView(buffer);
  if (dv.getUint32(HEADER_AT.magic, true) !== FRAME_MAGIC) throw new Error('not a frame message');
  const headerBytes = dv.getUint32(HEADER_AT.headerBytes, true);
  const n = dv.getUint32(HEADER_AT.points, true);
  const flags = dv.getUint32(HEADER_AT.flags, true);
  const merged = (flags & FLAG_MERGED) !== 0;
  const need = headerBytes + n * (POINT_BYTES + (merged ? SENSOR_ARRAY[2] : 0));
  if (headerBytes < FRAME_HEADER_BYTES || headerBytes % 4 !== 0 || buffer.byteLength < need) {
    throw new Error('truncated frame message');
  }
  const frame = {
    frameIndex: dv.getUint32(HEADER_AT.frameIndex, true),
    points: n,
    valid: dv.getUint32(HEADER_AT.valid, true),
    flags,
    timestampNs: dv.getBigInt64(HEADER_AT.timestampNs, true),
    sequence: Number(dv.getBigUint64(HEADER_AT.sequence, true)),
    position: dv.getUint32(HEADER_AT.position, true),
    count: dv.getUint32(HEADER_AT.count, true),
    egoVelocity: [0, 4, 8].map((k) => dv.getFloat32(HEADER_AT.egoVelocity + k, true)),
    egoStatus: dv.getUint32(HEADER_AT.egoStatus, true),
  };
  // positions, velocity, reflectance, range, status, motion: one typed array each, no copy.
  let o = headerBytes;
  for (const [name, type, perPoint] of POINT_ARRAYS) {
    const a = new ARRAY_TYPES[type](buffer, o, perPoint * n);
    o += a.byteLength;
    frame[name] = a;
  }
  if (merged) {
    frame.sensors = decodeSensorTable(dv, headerBytes);
    frame.sensor = new ARRAY_TYPES[SENSOR_ARRAY[1]](buffer, o, SENSOR_ARRAY[2] * n);
  }
  return frame;
}

// A merged cloud's sensor table, in sensor order: [{name, points, frameIndex, present,
// position: [x, y, z], rotation: [x, y, z, w]}].
function decodeSensorTable(dv, headerBytes) {
  if (headerBytes < SENSOR_TABLE_AT + SENSOR_COUNT_BYTES) throw new Error('no sensor table');
  const count = dv.getUint32(SENSOR_TABLE_AT, true);
  const sensors = [];
  const text = new TextDecoder();
  const at = SENSOR_ENTRY_AT;
  const floats = (o, n) => Array.from({ length: n }, (_, i) => dv.getFloat32(o + 4 * i, true));
  let o = SENSOR_TABLE_AT + SENSOR_COUNT_BYTES;
  for (let k = 0; k < count; ++k) {
    if (o + at.name > headerBytes) throw new Error('truncated sensor table');
    const length = dv.getUint32(o + at.nameBytes, true);
    const end = o + at.name + length;
    if (end > headerBytes) throw new Error('truncated sensor table');
    sensors.push({
      name: text.decode(new Uint8Array(dv.buffer, o + at.name, length)),
      points: dv.getUint32(o + at.points, true),
      frameIndex: dv.getUint32(o + at.frameIndex, true),
      present: dv.getUint32(o + at.present, true) !== 0,
      position: floats(o + at.position, 3),
      rotation: floats(o + at.rotation, 4),
    });
    o = (end + 3) & ~3;
  }
  return sensors;
}

// A robust upper end of a scale: the 98th percentile of a sample of the valid points' values.
function upperScale(values, status, n, fallback) {
  const step = Math.max(1, Math.floor(n / 2000));
  const sample = [];
  for (let i = 0; i < n; i += step) {
    const v = values[i];
    if (status[i] === 1 && Number.isFinite(v)) sample.push(v);
  }
  if (sample.length === 0) return fallback;
  sample.sort((a, b) => a - b);
  const v = sample[Math.min(sample.length - 1, Math.floor(sample.length * 0.98))];
  return v > 0 ? v : fallback;
}

class PointCloudView {
  constructor(canvas) {
    this.canvas = canvas;
    this.renderer = new THREE.WebGLRenderer({ canvas, antialias: false });
    this.renderer.setPixelRatio(window.devicePixelRatio || 1);
    this.renderer.setClearColor(0x15171a);
    this.scene = new THREE.Scene();
    this.camera = new THREE.PerspectiveCamera(55, 1, 0.1, 2000);
    this.camera.up.set(0, 0, 1); // the sensor's z points up
    this.controls = new OrbitControls(this.camera, canvas);
    this.controls.screenSpacePanning = true;
    this.controls.addEventListener('change', () => this.requestDraw());

    this.capacity = 0;
    this.geometry = new THREE.BufferGeometry();
    this.allocate(32768);
    // Colours as plain values, drawn as given like the colour maps' stops: a THREE.Color would
    // be taken as sRGB and turned linear, and the shader writes its colour out unconverted.
    const plain = (hex) =>
      new THREE.Vector3(...[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255));
    this.material = new THREE.ShaderMaterial({
      vertexShader,
      fragmentShader,
      uniforms: {
        mode: { value: 0 },
        pointSize: { value: 2 },
        velocityLimit: { value: 3 },
        rangeMax: { value: 50 },
        reflectanceMax: { value: 1 },
        showInvalid: { value: false },
        statusColours: { value: STATUS_COLOURS.map(plain) },
        statusOther: { value: plain(STATUS_OTHER) },
        sensorColours: { value: SENSOR_COLOURS.map(plain) },
      },
    });
    this.points = new THREE.Points(this.geometry, this.material);
    this.points.frustumCulled = false;
    this.scene.add(this.points);
    this.addSensorMarker();
    this.preset('front');
    this.drawPending = false;
    new ResizeObserver(() => this.resize()).observe(canvas);
    this.resize();
  }

  allocate(capacity) {
    this.capacity = capacity;
    const attribute = (Type, size) => {
      const a = new THREE.BufferAttribute(new Type(capacity * size), size);
      a.setUsage(THREE.DynamicDrawUsage);
      return a;
    };
    this.geometry.dispose(); // frees the buffers of the previous capacity
    this.geometry.setAttribute('position', attribute(Float32Array, 3));
    this.geometry.setAttribute('velocity', attribute(Float32Array, 1));
    this.geometry.setAttribute('reflectance', attribute(Float32Array, 1));
    this.geometry.setAttribute('range', attribute(Float32Array, 1));
    this.geometry.setAttribute('status', attribute(Uint8Array, 1));
    this.geometry.setAttribute('motion', attribute(Uint8Array, 1));
    this.geometry.setAttribute('sensor', attribute(Uint8Array, 1));
    this.geometry.setDrawRange(0, 0);
  }

  // The sensor at the origin: a grey arrow along x (forward) and a short bar along y. Grey, so
  // it never passes for a coloured point. A merged cloud's sensors each get one at their pose.
  addSensorMarker() {
    const v = [0, 0, 0, 1.5, 0, 0, 1.5, 0, 0, 1.2, 0.2, 0, 1.5, 0, 0, 1.2, -0.2, 0, 0, -0.4, 0, 0, 0.4, 0];
    this.markerGeometry = new THREE.BufferGeometry();
    this.markerGeometry.setAttribute('position', new THREE.Float32BufferAttribute(v, 3));
    this.markerMaterial = new THREE.LineBasicMaterial({ color: 0x8a8f98 });
    this.origin = new THREE.LineSegments(this.markerGeometry, this.markerMaterial);
    this.scene.add(this.origin);
    this.sensorMarkers = [];
  }

  // One marker per sensor of a merged cloud, at its pose in the parent frame.
  setSensorPoses(sensors) {
    for (const m of this.sensorMarkers) this.scene.remove(m);
    this.sensorMarkers = sensors.map((s) => {
      const m = new THREE.LineSegments(this.markerGeometry, this.markerMaterial);
      m.position.set(...s.position);
      m.quaternion.set(...s.rotation);
      this.scene.add(m);
      return m;
    });
    this.origin.visible = false;
    this.requestDraw();
  }

  setFrame(f) {
    if (f.points > this.capacity) {
      let c = this.capacity;
      while (c < f.points) c *= 2;
      this.allocate(c);
    }
    const put = (name, data) => {
      const a = this.geometry.getAttribute(name);
      a.array.set(data);
      a.clearUpdateRanges();
      a.addUpdateRange(0, data.length);
      a.needsUpdate = true;
    };
    put('position', f.positions);
    put('velocity', f.velocity);
    put('reflectance', f.reflectance);
    put('range', f.range);
    put('status', f.status);
    put('motion', f.motion);
    if (f.sensor) {
      put('sensor', f.sensor);
    } else if (this.sensorsShown) {
      // One sensor's frame after a merged cloud: every point is sensor 0's.
      const a = this.geometry.getAttribute('sensor');
      a.array.fill(0);
      a.clearUpdateRanges();
      a.needsUpdate = true;
    }
    this.sensorsShown = Boolean(f.sensor);
    this.geometry.setDrawRange(0, f.points);
    this.requestDraw();
  }

  preset(name) {
    // Distances fit the sensor's usual scene; the target sits ahead of the sensor.
    const target = new THREE.Vector3(15, 0, 0);
    const offsets = {
      top: new THREE.Vector3(-0.01, 0, 45), // x (forward) up on the screen
      side: new THREE.Vector3(0, 40, 2), // from the sensor's left
      front: new THREE.Vector3(-22, 0, 9), // from behind and above the sensor
    };
    this.controls.target.copy(target);
    this.camera.position.copy(target).add(offsets[name]);
    this.controls.update();
    this.requestDraw();
  }

  resize() {
    const w = this.canvas.clientWidth, h = this.canvas.clientHeight;
    if (w === 0 || h === 0) return;
    this.renderer.setSize(w, h, false);
    this.camera.aspect = w / h;
    this.camera.updateProjectionMatrix();
    this.requestDraw();
  }

  requestDraw() {
    if (this.drawPending) return;
    this.drawPending = true;
    requestAnimationFrame(() => {
      this.drawPending = false;
      const start = performance.now();
      this.renderer.render(this.scene, this.camera);
      this.onDraw?.(performance.now() - start);
    });
  }
}

// The ego velocity of a frame for the status panel, or why there is none.
const EGO_STATUS = ['', 'too few points', 'degenerate view', 'no consensus'];
function egoText(f) {
  if (f.egoStatus === 0) {
    const [x, y, z] = f.egoVelocity.map((v) => (v >= 0 ? '+' : '') + v.toFixed(2));
    const speed = Math.hypot(...f.egoVelocity).toFixed(2);
    return `${x} ${y} ${z} m/s (${speed})`;
  }
  return EGO_STATUS[f.egoStatus] ?? '-';
}

// Colour bar or swatches for the current colour mode; `sensors`: the names of a merged cloud's
// sensors, in sensor order.
function drawLegend(mode, view, sensors = []) {
  const legend = $('legend');
  legend.textContent = '';
  const swatches = mode === 'status' ? STATUS_LEGEND
                 : mode === 'moving'
                   ? ['Unknown', 'Static', 'Moving'].map((name, i) =>
                       [i, name, `rgb(${MOTION_COLOURS[i].join(', ')})`])
                 : mode === 'sensor'
                   ? sensors.map((name, k) => [k, name, SENSOR_COLOURS[k % SENSOR_COLOURS.length]])
                   : null;
  if (swatches) {
    for (const [, name, colour] of swatches) {
      const e = document.createElement('div');
      e.className = 'entry';
      const s = document.createElement('span');
      s.className = 'swatch';
      s.style.background = colour;
      e.append(s, name);
      legend.append(e);
    }
    return;
  }
  const bar = document.createElement('canvas');
  bar.width = 200;
  bar.height = 1;
  const ctx = bar.getContext('2d');
  const g = ctx.createLinearGradient(0, 0, 200, 0);
  const rgb = (c) => `rgb(${c[0]}, ${c[1]}, ${c[2]})`;
  let low, mid, high;
  const u = view.material.uniforms;
  if (mode === 'velocity') {
    g.addColorStop(0, rgb(VELOCITY_BLUE));
    g.addColorStop(0.5, 'rgb(255, 255, 255)');
    g.addColorStop(1, rgb(VELOCITY_RED));
    const l = u.velocityLimit.value;
    [low, mid, high] = [`-${l} m/s approaching`, '0', `+${l} receding`];
  } else {
    VIRIDIS.forEach((c, i) => g.addColorStop(i / (VIRIDIS.length - 1), rgb(c)));
    if (mode === 'range') {
      [low, mid, high] = ['0 m', '', `${u.rangeMax.value.toFixed(1)} m`];
    } else {
      [low, mid, high] = ['0', '', u.reflectanceMax.value.toPrecision(3)];
    }
  }
  ctx.fillStyle = g;
  ctx.fillRect(0, 0, 200, 1);
  const scale = document.createElement('div');
  scale.className = 'scale';
  for (const t of [low, mid, high]) {
    const s = document.createElement('span');
    s.textContent = t;
    scale.append(s);
  }
  legend.append(bar, scale);
}

function main() {
  const view = new PointCloudView($('view'));
  // What the page has seen; read by the browser test through the DevTools protocol.
  const state = {
    connected: false,
    framesReceived: 0,
    framesDrawn: 0,
    drawMilliseconds: 0, // time spent in the drawing calls, in total
    decodeMilliseconds: 0, // time spent taking frames in, in total
    badMessages: 0,
    lastFrameIndex: null,
    lastSequence: null,
    lastPosition: null, // position in the recording of the newest frame
    lastSensors: null, // the sensor table of the newest merged cloud
    viewerDrops: 0,
    status: null,
  };
  window.orvaneViewer = state;
  let paused = false;
  let latest = null; // the newest frame, drawn when not paused
  let mode = 'velocity';
  const arrivals = []; // arrival times over the last two seconds, for frames/s
  let scaleFrame = null;
  let seeking = false; // the seek slider is being dragged
  let sensorNames = []; // the sensors of the newest merged cloud
  let sensorPoses = null; // and their poses, as drawn
  const legendNow = () => drawLegend(mode, view, sensorNames);

  view.onDraw = (ms) => {
    state.framesDrawn += 1;
    state.drawMilliseconds += ms;
  };

  const updateScales = (f) => {
    const u = view.material.uniforms;
    const smooth = (old, v) => (scaleFrame === null ? v : old * 0.8 + v * 0.2);
    u.rangeMax.value = smooth(u.rangeMax.value, upperScale(f.range, f.status, f.points, 50));
    u.reflectanceMax.value = smooth(u.reflectanceMax.value,
                                    upperScale(f.reflectance, f.status, f.points, 1));
    if ((mode === 'range' || mode === 'reflectance') && (scaleFrame ?? 0) % 10 === 0) {
      legendNow();
    }
    scaleFrame = (scaleFrame ?? 0) + 1;
  };

  // A merged cloud's sensors: the "Sensor" colour mode is offered, and its legend names them.
  const showSensors = (sensors) => {
    const names = sensors.map((s) => s.name);
    const poses = JSON.stringify(sensors.map((s) => [s.position, s.rotation]));
    if (poses !== sensorPoses) {
      sensorPoses = poses;
      view.setSensorPoses(sensors);
    }
    if (names.join('\n') === sensorNames.join('\n')) return;
    sensorNames = names;
    $('colour-sensor').hidden = false;
    $('colour-sensor').disabled = false;
    if (mode === 'sensor') legendNow();
  };

  const showFrame = (f) => {
    updateScales(f);
    view.setFrame(f);
    if (f.sensors) showSensors(f.sensors);
    const present = f.sensors?.filter((s) => s.present).length;
    $('s-frame').textContent = f.count > 0 ? `${f.frameIndex} (${f.position + 1} of ${f.count})`
                             : f.sensors ? `${f.frameIndex} (${present} of ${f.sensors.length} sensors)`
                             : `${f.frameIndex}`;
    $('s-points').textContent = f.points.toLocaleString('en');
    $('s-valid').textContent =
        f.points > 0 ? `${(100 * f.valid / f.points).toFixed(1)} %` : '-';
    $('s-ego').textContent = egoText(f);
    if (f.count > 0) {
      $('seek').max = String(f.count - 1);
      if (!seeking) $('seek').value = String(f.position);
      $('position').textContent = `${f.position + 1} / ${f.count}`;
    }
  };

  const onFrame = (buffer) => {
    const start = performance.now();
    let f;
    try {
      f = decodeFrame(buffer);
    } catch (e) {
      state.badMessages += 1;
      console.warn(`orvane view: ${e.message}`);
      return;
    }
    state.framesReceived += 1;
    state.lastFrameIndex = f.frameIndex;
    state.lastSequence = f.sequence;
    state.lastPosition = f.count > 0 ? f.position : null;
    state.lastSensors = f.sensors ?? null;
    const now = performance.now();
    arrivals.push(now);
    while (arrivals.length > 2 && now - arrivals[0] > 2000) arrivals.shift();
    latest = f;
    if (!paused) showFrame(f);
    state.decodeMilliseconds += performance.now() - start;
  };

  const setText = (id, text) => {
    $(id).textContent = text;
  };

  // One row per sensor of a fleet: frames merged, late, clouds that went out without it.
  const showSensorStatus = (sensors) => {
    const table = $('sensors');
    table.hidden = !sensors;
    if (!sensors) return;
    const body = table.tBodies[0];
    while (body.rows.length > sensors.length) body.deleteRow(-1);
    while (body.rows.length < sensors.length) {
      const row = body.insertRow();
      for (let c = 0; c < 4; ++c) row.insertCell();
    }
    sensors.forEach((s, k) => {
      const cells = body.rows[k].cells;
      cells[0].textContent = s.frame_id + (s.running ? '' : ' (stopped)');
      cells[0].style.color = SENSOR_COLOURS[k % SENSOR_COLOURS.length];
      cells[0].title = `${s.sdl_state}, time sync ${s.sync}; ${s.datagram_drops} datagrams lost, ` +
                       `${s.frames_dropped} frames dropped`;
      cells[1].textContent = s.frames_merged;
      cells[2].textContent = s.frames_late;
      cells[3].textContent = s.merges_without;
    });
  };

  const onStatus = (s) => {
    state.status = s;
    state.viewerDrops = s.viewer?.frames_dropped ?? 0;
    setText('s-source', s.source + (s.file ? `: ${s.file}` : ''));
    setText('s-datagram-drops', s.datagram_drops ?? '-');
    setText('s-frame-drops', s.frame_drops ?? '-');
    setText('s-viewer-drops', s.viewer ? `${s.viewer.frames_dropped} of ${s.viewer.frames_offered}` : '-');
    setText('s-sync', s.sync ?? '-');
    setText('s-sdl', s.sdl_state ?? '-');
    showSensorStatus(s.sensors);
    const transport = $('transport');
    transport.hidden = !s.playback;
    if (s.playback) {
      $('play').textContent = s.playback.playing ? 'Pause' : 'Play';
      $('play').classList.toggle('active', s.playback.playing);
      $('rate').value = String(s.playback.rate);
    }
  };

  setInterval(() => {
    const span = arrivals.length > 1 ? (arrivals[arrivals.length - 1] - arrivals[0]) / 1000 : 0;
    const recent = arrivals.length > 0 && performance.now() - arrivals[arrivals.length - 1] < 2000;
    setText('s-fps', span > 0 && recent ? ((arrivals.length - 1) / span).toFixed(1) : '0.0');
  }, 500);

  // The WebSocket, reconnected after a second whenever it closes.
  let socket = null;
  const send = (message) => {
    if (socket?.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
  };
  const connect = () => {
    // A viewer that listens beyond loopback wants its access token on every request.
    const token = new URLSearchParams(location.search).get('token');
    const query = token ? `?token=${encodeURIComponent(token)}` : '';
    const url = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws${query}`;
    socket = new WebSocket(url);
    socket.binaryType = 'arraybuffer';
    const badge = $('connection');
    socket.onopen = () => {
      state.connected = true;
      badge.textContent = 'live';
      badge.className = 'good';
    };
    socket.onmessage = (event) => {
      if (typeof event.data === 'string') {
        try {
          onStatus(JSON.parse(event.data));
        } catch (e) {
          state.badMessages += 1;
        }
      } else {
        onFrame(event.data);
      }
    };
    socket.onclose = () => {
      state.connected = false;
      badge.textContent = 'disconnected';
      badge.className = 'bad';
      setTimeout(connect, 1000);
    };
  };
  connect();

  // Controls.
  $('colour').addEventListener('change', (e) => {
    mode = e.target.value;
    view.material.uniforms.mode.value =
        ['velocity', 'range', 'reflectance', 'status', 'moving', 'sensor'].indexOf(mode);
    $('velocity-limit-row').hidden = mode !== 'velocity';
    legendNow();
    view.requestDraw();
  });
  $('velocity-limit').addEventListener('change', (e) => {
    const v = Number(e.target.value);
    if (v > 0) view.material.uniforms.velocityLimit.value = v;
    legendNow();
    view.requestDraw();
  });
  $('show-invalid').addEventListener('change', (e) => {
    view.material.uniforms.showInvalid.value = e.target.checked;
    view.requestDraw();
  });
  $('point-size').addEventListener('input', (e) => {
    view.material.uniforms.pointSize.value = Number(e.target.value) * (window.devicePixelRatio || 1);
    view.requestDraw();
  });
  for (const b of document.querySelectorAll('[data-preset]')) {
    b.addEventListener('click', () => view.preset(b.dataset.preset));
  }
  $('pause').addEventListener('click', (e) => {
    paused = !paused;
    e.target.textContent = paused ? 'Resume' : 'Pause';
    e.target.classList.toggle('active', paused);
    if (!paused && latest) showFrame(latest);
  });
  $('screenshot').addEventListener('click', () => {
    // Drawn again right here: the drawing buffer is only kept until the end of this task.
    view.renderer.render(view.scene, view.camera);
    view.canvas.toBlob((blob) => {
      const a = document.createElement('a');
      a.href = URL.createObjectURL(blob);
      a.download = `orvane-frame-${state.lastFrameIndex ?? 'none'}.png`;
      a.click();
      setTimeout(() => URL.revokeObjectURL(a.href), 1000);
    }, 'image/png');
  });

  // Recording playback (shown only when the tool plays a recording).
  $('play').addEventListener('click', () => send({ cmd: state.status?.playback?.playing ? 'pause' : 'play' }));
  $('step-back').addEventListener('click', () => send({ cmd: 'step', delta: -1 }));
  $('step-forward').addEventListener('click', () => send({ cmd: 'step', delta: 1 }));
  $('seek').addEventListener('input', () => {
    seeking = true;
  });
  $('seek').addEventListener('change', (e) => {
    seeking = false;
    send({ cmd: 'seek', position: Number(e.target.value) });
  });
  $('rate').addEventListener('change', (e) => send({ cmd: 'rate', rate: Number(e.target.value) }));

  view.material.uniforms.pointSize.value = 2 * (window.devicePixelRatio || 1);
  legendNow();
}

main();
