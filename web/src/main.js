// The page of `orvane view`: draws the frames the tool streams over a WebSocket as a point
// cloud, with a status panel, colour maps and, for recordings, playback controls.
//
// Frames arrive as binary messages (see decodeFrame), status as JSON text. The picture is drawn
// only when something changed (a frame, the camera, a setting), so an idle page costs nothing.
import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';

// Frame message layout, little-endian. The tool writes it in tools/orvane/view_message.cpp.
const FRAME_MAGIC = 0x3146564f; // "OVF1"
const FRAME_HEADER_BYTES = 48;

// Drop reasons as the sensor's points carry them; 1 is a valid point.
const STATUS = [
  [0, 'unset', '#8a8f98'],
  [1, 'valid', '#58c46b'],
  [2, 'no detection', '#5c6bc0'],
  [4, 'no noise estimate', '#a1887f'],
  [9, 'interpolation failed', '#ffb300'],
  [12, 'azimuth out of bounds', '#26c6da'],
  [13, 'elevation out of bounds', '#00897b'],
  [14, 'below SNR threshold', '#ab47bc'],
  [16, 'outlier', '#ef5350'],
  [21, 'rejected', '#f06292'],
];
const STATUS_OTHER = '#6d7178';
const STATUS_CODES = 22;

// The same colour stops as the tool's PNG renderings (tools/orvane/render.cpp).
const VELOCITY_RED = [200, 30, 40];
const VELOCITY_BLUE = [35, 95, 205];
const VIRIDIS = [[68, 1, 84], [59, 82, 139], [33, 145, 140], [94, 201, 98], [253, 231, 37]];

const $ = (id) => document.getElementById(id);
const glslVec3 = (c) => `vec3(${c.map((v) => (v / 255).toFixed(4)).join(', ')})`;

const vertexShader = `
uniform int mode;          // 0 velocity, 1 range, 2 reflectance, 3 status
uniform float pointSize;
uniform float velocityLimit;
uniform float rangeMax;
uniform float reflectanceMax;
uniform bool showInvalid;
uniform vec3 statusColours[${STATUS_CODES}];
attribute float velocity;
attribute float reflectance;
attribute float range;
attribute float status;
varying vec3 vColour;

vec3 viridis(float t) {
  t = clamp(t, 0.0, 1.0) * 4.0;
  if (t < 1.0) return mix(${glslVec3(VIRIDIS[0])}, ${glslVec3(VIRIDIS[1])}, t);
  if (t < 2.0) return mix(${glslVec3(VIRIDIS[1])}, ${glslVec3(VIRIDIS[2])}, t - 1.0);
  if (t < 3.0) return mix(${glslVec3(VIRIDIS[2])}, ${glslVec3(VIRIDIS[3])}, t - 2.0);
  return mix(${glslVec3(VIRIDIS[3])}, ${glslVec3(VIRIDIS[4])}, t - 3.0);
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
    vColour = t >= 0.0 ? mix(vec3(1.0), ${glslVec3(VELOCITY_RED)}, t)
                       : mix(vec3(1.0), ${glslVec3(VELOCITY_BLUE)}, -t);
  } else if (mode == 1) {
    vColour = viridis(range / rangeMax);
  } else if (mode == 2) {
    vColour = viridis(reflectance / reflectanceMax);
  } else {
    int code = int(status + 0.5);
    vColour = statusColours[code < ${STATUS_CODES} ? code : 0];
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
  if (dv.getUint32(0, true) !== FRAME_MAGIC) throw new Error('not a frame message');
  const headerBytes = dv.getUint32(4, true);
  const n = dv.getUint32(12, true);
  const need = headerBytes + n * (12 + 4 + 4 + 4 + 1);
  if (headerBytes < FRAME_HEADER_BYTES || headerBytes % 4 !== 0 || buffer.byteLength < need) {
    throw new Error('truncated frame message');
  }
  let o = headerBytes;
  const take = (Type, count) => {
    const a = new Type(buffer, o, count);
    o += a.byteLength;
    return a;
  };
  return {
    frameIndex: dv.getUint32(8, true),
    points: n,
    valid: dv.getUint32(16, true),
    flags: dv.getUint32(20, true),
    timestampNs: dv.getBigInt64(24, true),
    sequence: Number(dv.getBigUint64(32, true)),
    position: dv.getUint32(40, true),
    count: dv.getUint32(44, true),
    positions: take(Float32Array, 3 * n),
    velocity: take(Float32Array, n),
    reflectance: take(Float32Array, n),
    range: take(Float32Array, n),
    status: take(Uint8Array, n),
  };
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
    const statusColours = Array.from({ length: STATUS_CODES }, () => new THREE.Color(STATUS_OTHER));
    for (const [code, , colour] of STATUS) statusColours[code] = new THREE.Color(colour);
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
        statusColours: { value: statusColours },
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
    this.geometry.setDrawRange(0, 0);
  }

  // The sensor at the origin: a grey arrow along x (forward) and a short bar along y. Grey, so
  // it never passes for a coloured point.
  addSensorMarker() {
    const v = [0, 0, 0, 1.5, 0, 0, 1.5, 0, 0, 1.2, 0.2, 0, 1.5, 0, 0, 1.2, -0.2, 0, 0, -0.4, 0, 0, 0.4, 0];
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.Float32BufferAttribute(v, 3));
    this.scene.add(new THREE.LineSegments(geometry, new THREE.LineBasicMaterial({ color: 0x8a8f98 })));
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

// Colour bar or status swatches for the current colour mode.
function drawLegend(mode, view) {
  const legend = $('legend');
  legend.textContent = '';
  if (mode === 'status') {
    for (const [, name, colour] of STATUS) {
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
    if (mode !== 'velocity' && mode !== 'status' && (scaleFrame ?? 0) % 10 === 0) {
      drawLegend(mode, view);
    }
    scaleFrame = (scaleFrame ?? 0) + 1;
  };

  const showFrame = (f) => {
    updateScales(f);
    view.setFrame(f);
    $('s-frame').textContent = f.count > 0 ? `${f.frameIndex} (${f.position + 1} of ${f.count})`
                                           : `${f.frameIndex}`;
    $('s-points').textContent = f.points.toLocaleString('en');
    $('s-valid').textContent =
        f.points > 0 ? `${(100 * f.valid / f.points).toFixed(1)} %` : '-';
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

  const onStatus = (s) => {
    state.status = s;
    state.viewerDrops = s.viewer?.frames_dropped ?? 0;
    setText('s-source', s.source + (s.file ? `: ${s.file}` : ''));
    setText('s-datagram-drops', s.datagram_drops ?? '-');
    setText('s-frame-drops', s.frame_drops ?? '-');
    setText('s-viewer-drops', s.viewer ? `${s.viewer.frames_dropped} of ${s.viewer.frames_offered}` : '-');
    setText('s-sync', s.sync ?? '-');
    setText('s-sdl', s.sdl_state ?? '-');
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
    const url = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws`;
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
    view.material.uniforms.mode.value = ['velocity', 'range', 'reflectance', 'status'].indexOf(mode);
    $('velocity-limit-row').hidden = mode !== 'velocity';
    drawLegend(mode, view);
    view.requestDraw();
  });
  $('velocity-limit').addEventListener('change', (e) => {
    const v = Number(e.target.value);
    if (v > 0) view.material.uniforms.velocityLimit.value = v;
    drawLegend(mode, view);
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
  drawLegend(mode, view);
}

main();
