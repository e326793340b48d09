-- Wireshark dissector of the Halvex FMCW LiDAR's UDP protocol: the peaks and heartbeat stream,
-- register reads and writes with their responses, SDL commands and the maintenance messages.
--
-- Every datagram is an opcode byte, ten header bytes, a payload and a CRC-16/ARC trailer over
-- all that precedes it; the dissector shows each field under its protocol name (halvex.*),
-- checks the CRC (halvex.crc.status) and flags a payload whose size does not match its opcode.
-- It claims UDP datagrams heuristically (a known opcode, a payload of the opcode's size where
-- the size is fixed, and a correct CRC where it is not), so captures on any port decode; the
-- ports preference adds ports to decode unconditionally.
--
-- Installed by the orvane-tools package into Wireshark's plugin folder; for a one-off use:
--   tshark -X lua_script:halvex.lua -r run.pcapng -V

local halvex = Proto("halvex", "Halvex LiDAR protocol")

local OPCODES = {
  [0] = "OtherMessage", [1] = "ReadRequest", [2] = "WriteRequest", [3] = "ResponseMessage",
  [4] = "PeaksMessage", [5] = "HeartbeatMessage", [6] = "SdlCommand",
  [7] = "McuBootimageWrite", [8] = "OtherMessage", [9] = "OtherMessage",
  [10] = "McuBootimageHostread", [11] = "QspiMailboxWrite", [12] = "DebugConfigMailboxWrite",
  [13] = "HalvexWhoami", [44] = "OtherMessage", [45] = "OtherMessage", [46] = "OtherMessage",
  [128] = "OtherMessage", [137] = "OtherMessage", [173] = "OtherMessage",
}
-- Payload sizes of the fixed-size messages.
local FIXED_SIZE = { [4] = 147, [5] = 280, [6] = 9, [7] = 27, [10] = 27, [11] = 69, [12] = 39,
                     [13] = 22 }

local SDL_STATES = {
  [0] = "Unknown", [1] = "ErrorFault", [2] = "Boot", [3] = "Initialization", [4] = "Standby",
  [5] = "WarmUp", [6] = "Idle", [7] = "PointCloud", [8] = "CoolDown", [9] = "DebugCalibration",
  [10] = "Reserved", [11] = "ReservedV11", [12] = "ReservedV12", [13] = "ReservedV13",
  [14] = "ReservedV14", [15] = "FirmwareUpdate",
}
local RAMP_LENGTHS = { [0] = "Unknown", [1] = "8.192 μs", [2] = "16.384 μs" }
local TOGGLES = { [0] = "CW", [1] = "CCW" }
local SEGMENTS = { [0] = "up ramp", [1] = "down ramp" }
local MSG_STATUS = {
  [0] = "UnknownStateInitialStateAfterReset", [1] = "MessageReadyForMCU",
  [2] = "ValidSDLMessageParsed", [3] = "SDLSuccessfullyApplied", [4] = "BadFOVCenterCombo",
  [5] = "InvalidParameterSupplied", [6] = "InvalidStateTransitionRequested",
  [7] = "MissingCalibration", [8] = "UnableToCalibrate", [14] = "OtherSDLParsingError",
  [15] = "OtherSDLApplicationError",
}
local CRC_STATUS = { [0] = "Bad", [1] = "Good" }
-- Registers and RAMs the host uses, by register space (target_id) and address.
local REGISTERS = {
  [1] = { [0x24E0] = "network::push_dest_ip", [0x1000] = "system_time::set_sys_time",
          [0x1100] = "system_time::internal_sys_time", [0x1200] = "system_time::offset",
          [0x0000] = "yaml_version::major_fpga" },
}

local f = halvex.fields
local function field(name, ctor, label, ...)
  local pf = ctor("halvex." .. name, label, ...)
  f[name] = pf
  return pf
end

-- Frame and header.
local pf_opcode = field("opcode", ProtoField.uint8, "Opcode", base.DEC, OPCODES)
local pf_sequence = field("sequence_id", ProtoField.uint16, "Sequence ID", base.DEC)
local pf_flags = field("header_flags", ProtoField.uint8, "Header flags", base.HEX)
local pf_word_bits = field("word_bits", ProtoField.uint16, "Word bits", base.DEC)
local pf_target = field("target_id", ProtoField.uint8, "Target ID", base.DEC)
local pf_address = field("address", ProtoField.uint16, "Address", base.HEX)
local pf_word_count = field("word_count", ProtoField.uint16, "Word count", base.DEC)
local pf_payload = field("payload", ProtoField.bytes, "Payload")
local pf_register = field("register", ProtoField.string, "Register")
local pf_value = field("value", ProtoField.bytes, "Value")
local pf_crc = field("crc", ProtoField.uint16, "CRC", base.HEX)
local pf_crc_computed = field("crc.computed", ProtoField.uint16, "CRC computed", base.HEX)
local pf_crc_status = field("crc.status", ProtoField.uint8, "CRC status", base.DEC, CRC_STATUS)

-- Peaks block.
local pf_timestamp = field("timestamp", ProtoField.absolute_time, "Timestamp", base.UTC)
local pf_ramp = field("ramp_count", ProtoField.uint16, "Ramp count", base.DEC)
local pf_segment = field("laser_waveform_segment", ProtoField.uint8, "Laser waveform segment",
                         base.DEC, SEGMENTS)
local pf_encoder = field("mirror_encoder_count_latched", ProtoField.int16,
                         "Mirror encoder count latched", base.DEC)
local pf_switch = field("switch_setting", ProtoField.uint8, "Switch setting", base.DEC)
local pf_toggle = field("frame_start_toggle", ProtoField.uint8, "Frame start toggle", base.DEC,
                        TOGGLES)
local pf_channel = field("peak.channel", ProtoField.uint8, "Channel", base.DEC)
local pf_noise = field("peak.noise_mean_estimate", ProtoField.uint16, "Noise mean estimate",
                       base.DEC)
local pf_bin = field("peak.frequency_bin", ProtoField.uint16, "Frequency bin", base.DEC)
local pf_left = field("peak.left_bin_power", ProtoField.uint32, "Left bin power", base.DEC)
local pf_center = field("peak.center_bin_power", ProtoField.uint32, "Center bin power", base.DEC)
local pf_right = field("peak.right_bin_power", ProtoField.uint32, "Right bin power", base.DEC)

-- SDL command and readback.
local pf_req_state = field("sdl.req_state", ProtoField.uint8, "Requested state", base.DEC,
                           SDL_STATES)
local pf_req_rate = field("sdl.req_frame_rate", ProtoField.uint8,
                          "Requested frame rate (half frames/s)", base.DEC)
local pf_req_hfov = field("sdl.req_hfov", ProtoField.uint16, "Requested HFOV (0.1 deg)", base.DEC)
local pf_req_center = field("sdl.req_hfov_center", ProtoField.int16,
                            "Requested HFOV centre (0.1 deg)", base.DEC)
local pf_req_bw = field("sdl.req_ramp_bandwidth", ProtoField.uint8,
                        "Requested ramp bandwidth (0.1 GHz)", base.DEC)
local pf_req_len = field("sdl.req_ramp_length", ProtoField.uint8, "Requested ramp length",
                         base.DEC, RAMP_LENGTHS)
local pf_msg_status = field("sdl.msg_status", ProtoField.uint8, "Message status", base.DEC,
                            MSG_STATUS)

-- Heartbeat.
local hb = {}
local function hb_field(name, ctor, label, ...)
  hb[name] = field("heartbeat." .. name, ctor, label, ...)
end
hb_field("serial_number", ProtoField.uint32, "Serial number", base.DEC)
hb_field("product_id", ProtoField.uint8, "Product ID", base.DEC)
hb_field("fpga_version", ProtoField.string, "FPGA version")
hb_field("mcu_version", ProtoField.string, "MCU version")
hb_field("error_word", ProtoField.uint64, "Error word", base.HEX)
hb_field("hardware_health", ProtoField.uint32, "Hardware health", base.HEX)
hb_field("power_health", ProtoField.uint8, "Power health", base.HEX)
for _, name in ipairs({ "velda_board_temp", "norix_board_temp", "pic_temp", "soa_temp",
                        "adc_temp" }) do
  hb_field(name, ProtoField.int16, name .. " (1/16 °C)", base.DEC)
end
hb_field("max_switch_resistance", ProtoField.uint16, "Max switch resistance", base.DEC)
hb_field("min_switch_resistance", ProtoField.uint16, "Min switch resistance", base.DEC)
hb_field("lo_power_mon", ProtoField.uint16, "LO power monitor", base.DEC)
hb_field("fpga_temp", ProtoField.uint16, "FPGA temperature (raw)", base.DEC)
hb_field("encoder_azimuth_offset", ProtoField.int16, "Encoder azimuth offset", base.DEC)
hb_field("doppler_calibration_mirror_bias", ProtoField.int16,
         "Doppler calibration mirror bias (millionths)", base.DEC)
hb_field("doppler_calibration_mirror_offset", ProtoField.int16,
         "Doppler calibration mirror offset (millionths)", base.DEC)
hb_field("chirp_bandwidth", ProtoField.uint16, "Chirp bandwidth (MHz)", base.DEC)
hb_field("datum_delta_x", ProtoField.int8, "Datum delta x (mm)", base.DEC)
hb_field("datum_delta_y", ProtoField.int8, "Datum delta y (mm)", base.DEC)
hb_field("datum_delta_z", ProtoField.int8, "Datum delta z (mm)", base.DEC)
hb_field("encoder_eccentricity_coeff", ProtoField.float, "Encoder eccentricity coefficient")
hb_field("reflectance_poly_coeff", ProtoField.int16, "Reflectance polynomial coefficient "
         .. "(thousandths)", base.DEC)
hb_field("reflectance_channel_scale", ProtoField.int16, "Reflectance channel scale "
         .. "(thousandths)", base.DEC)
hb_field("total_frame_count", ProtoField.uint64, "Total frame count", base.DEC)
hb_field("total_ramp_count", ProtoField.uint64, "Total ramp count", base.DEC)
hb_field("total_drops_count", ProtoField.uint32, "Total drops count", base.DEC)
hb_field("any_drops_sticky", ProtoField.uint8, "Any drops sticky", base.DEC)
hb_field("mcu_cycles_counter", ProtoField.uint32, "MCU cycles counter", base.DEC)

local ef_size = ProtoExpert.new("halvex.size_mismatch", "Payload size does not match the opcode",
                                expert.group.MALFORMED, expert.severity.ERROR)
local ef_crc = ProtoExpert.new("halvex.bad_crc", "CRC does not match the datagram",
                               expert.group.CHECKSUM, expert.severity.WARN)
local ef_short = ProtoExpert.new("halvex.too_short", "Datagram shorter than 13 bytes",
                                 expert.group.MALFORMED, expert.severity.ERROR)
halvex.experts = { ef_size, ef_crc, ef_short }

-- The sensor's command port and the client's default stream port; other ports are found by
-- the heuristic.
local DEFAULT_PORTS = "1234,5678"
halvex.prefs.ports = Pref.range("UDP ports", DEFAULT_PORTS,
                                "Ports whose Halvex datagrams are decoded before other protocols",
                                65535)

-- CRC-16/ARC: reflected polynomial 0xA001, initial value 0, no final XOR.
local CRC_TABLE = {}
for i = 0, 255 do
  local c = i
  for _ = 1, 8 do
    if bit32.band(c, 1) ~= 0 then
      c = bit32.bxor(bit32.rshift(c, 1), 0xA001)
    else
      c = bit32.rshift(c, 1)
    end
  end
  CRC_TABLE[i] = c
end

local function crc16_arc(tvb, length)
  local crc = 0
  local bytes = tvb:raw(0, length)
  for i = 1, length do
    local b = bytes:byte(i)
    crc = bit32.bxor(bit32.rshift(crc, 8), CRC_TABLE[bit32.band(bit32.bxor(crc, b), 0xFF)])
  end
  return crc
end

local function version_text(range)
  return string.format("%d.%d.%d", range(0, 1):uint(), range(1, 1):uint(), range(2, 1):uint())
end

-- A Timestamp: unsigned 32-bit nanoseconds, then unsigned 64-bit seconds.
local function add_timestamp(tree, range)
  local ns = range(0, 4):le_uint()
  local s = range(4, 8):le_uint64():tonumber()
  tree:add(pf_timestamp, range, NSTime.new(s, ns))
end

local function add_peaks(tree, range, label)
  local t = tree:add(halvex, range, label)
  add_timestamp(t, range(0, 12))
  t:add_le(pf_ramp, range(12, 2))
  t:add_le(pf_segment, range(14, 1))
  t:add_le(pf_encoder, range(15, 2))
  t:add_le(pf_switch, range(17, 1))
  t:add_le(pf_toggle, range(18, 1))
  for ch = 0, 7 do
    local p = range(19 + 16 * ch, 16)
    local pt = t:add(halvex, p, string.format("Channel %d: bin %d, power %d", ch,
                                              p(2, 2):le_uint(), p(8, 4):le_uint()))
    pt:add(pf_channel, ch):set_generated()
    pt:add_le(pf_noise, p(0, 2))
    pt:add_le(pf_bin, p(2, 2))
    pt:add_le(pf_left, p(4, 4))
    pt:add_le(pf_center, p(8, 4))
    pt:add_le(pf_right, p(12, 4))
  end
  return range(12, 2):le_uint()
end

-- The 9-byte SDL layout, as a command (opcode 6) and as a heartbeat's readback.
local function add_sdl(tree, range, label)
  local t = tree:add(halvex, range, label)
  t:add_le(pf_req_state, range(0, 1))
  t:add_le(pf_req_rate, range(1, 1))
  t:add_le(pf_req_hfov, range(2, 2))
  t:add_le(pf_req_center, range(4, 2))
  t:add_le(pf_req_bw, range(6, 1))
  t:add_le(pf_req_len, range(7, 1))
  t:add_le(pf_msg_status, range(8, 1))
  return SDL_STATES[range(0, 1):uint()] or "Unknown"
end

local function add_heartbeat(tree, range)
  local t = tree:add(halvex, range, "HeartbeatMessage")
  t:add_le(hb.serial_number, range(0, 4))
  t:add_le(hb.product_id, range(4, 1))
  t:add(hb.fpga_version, range(5, 3), version_text(range(5, 3)))
  t:add(hb.mcu_version, range(8, 3), version_text(range(8, 3)))
  t:add_le(hb.error_word, range(11, 8))
  t:add_le(hb.hardware_health, range(19, 4))
  t:add_le(hb.power_health, range(23, 1))
  local at = 24
  for _, name in ipairs({ "velda_board_temp", "norix_board_temp", "pic_temp", "soa_temp",
                          "adc_temp" }) do
    local item = t:add_le(hb[name], range(at, 2))
    item:append_text(string.format(" = %.2f °C", range(at, 2):le_int() / 16))
    at = at + 2
  end
  t:add_le(hb.max_switch_resistance, range(34, 2))
  t:add_le(hb.min_switch_resistance, range(36, 2))
  t:add_le(hb.lo_power_mon, range(38, 2))
  local fpga = t:add_le(hb.fpga_temp, range(40, 2))
  fpga:append_text(string.format(" = %.2f °C", range(40, 2):le_uint() * 0.0077 - 273.15))
  local state = add_sdl(t, range(42, 9), "SDL readback")
  t:add_le(hb.encoder_azimuth_offset, range(51, 2))
  t:add_le(hb.doppler_calibration_mirror_bias, range(53, 2))
  t:add_le(hb.doppler_calibration_mirror_offset, range(55, 2))
  t:add_le(hb.chirp_bandwidth, range(57, 2))
  t:add_le(hb.datum_delta_x, range(59, 1))
  t:add_le(hb.datum_delta_y, range(60, 1))
  t:add_le(hb.datum_delta_z, range(61, 1))
  for i = 0, 5 do t:add_le(hb.encoder_eccentricity_coeff, range(62 + 4 * i, 4)) end
  for i = 0, 3 do t:add_le(hb.reflectance_poly_coeff, range(86 + 2 * i, 2)) end
  for i = 0, 6 do t:add_le(hb.reflectance_channel_scale, range(94 + 2 * i, 2)) end
  t:add_le(hb.total_frame_count, range(108, 8))
  t:add_le(hb.total_ramp_count, range(116, 8))
  t:add_le(hb.total_drops_count, range(124, 4))
  t:add_le(hb.any_drops_sticky, range(128, 1))
  t:add_le(hb.mcu_cycles_counter, range(129, 4))
  add_peaks(t, range(133, 147), "Embedded PeaksMessage")
  return state, range(108, 8):le_uint64()
end

local function dissect(tvb, pinfo, tree)
  local n = tvb:len()
  pinfo.cols.protocol = "Halvex"
  local root = tree:add(halvex, tvb(), "Halvex LiDAR protocol")
  if n < 13 then
    root:add_proto_expert_info(ef_short)
    pinfo.cols.info = "Halvex: too short"
    return n
  end
  local opcode = tvb(0, 1):uint()
  root:add(pf_opcode, tvb(0, 1))
  root:add_le(pf_sequence, tvb(1, 2))
  root:add(pf_flags, tvb(3, 1))
  root:add_le(pf_word_bits, tvb(4, 2))
  root:add(pf_target, tvb(6, 1))
  root:add_le(pf_address, tvb(7, 2))
  root:add_le(pf_word_count, tvb(9, 2))

  local payload = tvb(11, n - 13)
  local size = FIXED_SIZE[opcode]
  local name = OPCODES[opcode] or string.format("opcode %d", opcode)
  local info = name .. string.format(" seq=%d", tvb(1, 2):le_uint())
  if size and size ~= n - 13 then
    local item = root:add(pf_payload, payload)
    item:add_proto_expert_info(ef_size, string.format("%s payload of %d bytes, expected %d", name,
                                                      n - 13, size))
  elseif opcode == 4 then
    info = info .. string.format(" ramp=%d", add_peaks(root, payload, "PeaksMessage"))
  elseif opcode == 5 then
    local state, frame = add_heartbeat(root, payload)
    info = info .. string.format(" frame=%s %s", tostring(frame), state)
  elseif opcode == 6 then
    info = info .. " " .. add_sdl(root, payload, "SdlCommand")
  elseif opcode == 1 or opcode == 2 then
    local space = REGISTERS[tvb(6, 1):uint()]
    local register = space and space[tvb(7, 2):le_uint()]
    if register and tvb(9, 2):le_uint() == 1 then
      root:add(pf_register, tvb(6, 3), register):set_generated()
      info = info .. " " .. register
    else
      info = info .. string.format(" target=%d address=0x%04x words=%d", tvb(6, 1):uint(),
                                   tvb(7, 2):le_uint(), tvb(9, 2):le_uint())
    end
    if n > 13 then root:add(pf_value, payload) end
  elseif opcode == 3 then
    if n > 13 then root:add(pf_value, payload) end
  elseif n > 13 then
    root:add(pf_payload, payload)
  end

  local received = tvb(n - 2, 2):le_uint()
  local computed = crc16_arc(tvb, n - 2)
  root:add_le(pf_crc, tvb(n - 2, 2))
  root:add(pf_crc_computed, computed):set_generated()
  local status = root:add(pf_crc_status, received == computed and 1 or 0)
  status:set_generated()
  if received ~= computed then
    status:add_proto_expert_info(ef_crc)
    info = info .. " [bad CRC]"
  end
  pinfo.cols.info = info
  return n
end

-- A datagram is ours when its opcode is known, its size fits the opcode, and, for opcodes whose
-- payload may have any size, its CRC is right (the stream's fixed sizes are proof enough, so a
-- damaged stream datagram is still shown, with its bad CRC).
local function looks_like_halvex(tvb)
  local n = tvb:len()
  if n < 13 then return false end
  local opcode = tvb(0, 1):uint()
  if not OPCODES[opcode] then return false end
  local size = FIXED_SIZE[opcode]
  if size then return size == n - 13 end
  return crc16_arc(tvb, n - 2) == tvb(n - 2, 2):le_uint()
end

-- On the ports of the preference: anything else there is left to other dissectors.
function halvex.dissector(tvb, pinfo, tree)
  if not looks_like_halvex(tvb) then return 0 end
  return dissect(tvb, pinfo, tree)
end

halvex:register_heuristic("udp", function(tvb, pinfo, tree)
  if not looks_like_halvex(tvb) then return false end
  dissect(tvb, pinfo, tree)
  return true
end)

local registered_ports = DEFAULT_PORTS
DissectorTable.get("udp.port"):add(DEFAULT_PORTS, halvex)
function halvex.prefs_changed()
  local udp = DissectorTable.get("udp.port")
  udp:remove(registered_ports, halvex)
  registered_ports = tostring(halvex.prefs.ports)
  if registered_ports ~= "" then udp:add(registered_ports, halvex) end
end
