-- Wireshark dissector for the swarmlink radio base station (USB 1915:0101).
--
-- Every exchange moves one 64-byte command packet to bulk endpoint 0x01 and one 64-byte reply
-- packet back from endpoint 0x81. A command packet is the header byte 0x27 and four 15-byte slots,
-- one per robot; a reply packet is four 16-byte blocks, block k answering slot k of the command
-- before it. The USB dissector hands bulk payloads on to this one in two ways:
--   * by product (usb.product 0x19150101), when the capture holds the device's descriptor;
--   * by heuristic on usb.bulk otherwise (captures from the library, or usbmon captures started
--     after the base station was plugged in): a payload on endpoint 0x01 that starts with 0x27
--     marks its device as a base station, and that device's payloads on endpoint 0x81 are replies.
--
-- Load it with `tshark -X lua_script:swarmlink.lua`, or put it into a Lua plugin folder of
-- Wireshark (`tshark -G folders` lists them). Every field is under "swarmlink", for instance
-- `swarmlink.slot.address == 1001` or `swarmlink.block.type == 7`.

local swarmlink = Proto("swarmlink", "swarmlink radio base station")

local PACKET_SIZE = 64
local HEADER_BYTE = 0x27
local SLOT_SIZE = 15
local BLOCK_SIZE = 16
local ENDPOINT_OUT = 0x01
local ENDPOINT_IN = 0x81

-- Field encodings: bit 7 of a speed byte is set for forward, the low seven bits are the magnitude.
-- 0x00 is a stopped wheel: the library sends a speed of -128, which has no 7-bit magnitude, as
-- 0x00, and the robot runs it as 0. The note tells a reader why a wheel set to -128 shows 0.
local SPEED_NO_MAGNITUDE_NOTE = " (−128 has no magnitude)"
local function decode_speed(byte)
  if byte >= 0x80 then return byte - 0x80 end
  return -byte
end

local block_type_names = {
  [0] = "no answer", [1] = "no answer", [2] = "no answer",
  [3] = "proximity", [4] = "ground", [5] = "proximity ambient", [6] = "ground ambient",
  [7] = "odometry",
}

local function block_type_name(t)
  return block_type_names[t] or "answer without sensor data"
end

-- ---------------------------------------------------------------------------------------------
-- Fields
-- ---------------------------------------------------------------------------------------------

local f = {}
f.header = ProtoField.uint8("swarmlink.header", "Header", base.HEX)
f.trailer = ProtoField.bytes("swarmlink.trailer", "Unused bytes")

f.slot = ProtoField.uint8("swarmlink.slot", "Slot", base.DEC)
f.address = ProtoField.uint16("swarmlink.slot.address", "Robot address", base.DEC)
f.red = ProtoField.uint8("swarmlink.slot.red", "Red", base.DEC)
f.blue = ProtoField.uint8("swarmlink.slot.blue", "Blue", base.DEC)
f.green = ProtoField.uint8("swarmlink.slot.green", "Green", base.DEC)
f.flags0 = ProtoField.uint8("swarmlink.slot.flags0", "Flag byte 0", base.HEX)
f.back_ir = ProtoField.bool("swarmlink.slot.back_ir", "Back IR", 8, nil, 0x01)
f.front_ir = ProtoField.bool("swarmlink.slot.front_ir", "Front IRs", 8, nil, 0x02)
f.tv_remote_on = ProtoField.bool("swarmlink.slot.tv_remote", "TV remote receiver", 8, nil, 0x04)
f.sleep = ProtoField.bool("swarmlink.slot.sleep", "Sleep", 8, nil, 0x08)
f.calibrate_sensors = ProtoField.bool("swarmlink.slot.calibrate_sensors", "Sensor calibration request", 8, nil, 0x10)
f.flag0_bit5 = ProtoField.bool("swarmlink.slot.flag0_bit5", "Bit 5 (no command sets it)", 8, nil, 0x20)
f.obstacle_avoidance = ProtoField.bool("swarmlink.slot.obstacle_avoidance", "Obstacle avoidance", 8, nil, 0x40)
f.cliff_avoidance = ProtoField.bool("swarmlink.slot.cliff_avoidance", "Cliff avoidance", 8, nil, 0x80)
f.right_speed = ProtoField.int8("swarmlink.slot.right_speed", "Right speed", base.DEC)
f.left_speed = ProtoField.int8("swarmlink.slot.left_speed", "Left speed", base.DEC)
f.small_leds = ProtoField.uint8("swarmlink.slot.small_leds", "Small LEDs", base.HEX)
f.small_led = {}
for led = 0, 7 do
  f.small_led[led] = ProtoField.bool("swarmlink.slot.small_led" .. led, "Small LED " .. led, 8, nil, 2 ^ led)
end
f.flags1 = ProtoField.uint8("swarmlink.slot.flags1", "Flag byte 1", base.HEX)
f.calibrate_odometry = ProtoField.bool("swarmlink.slot.calibrate_odometry", "Odometry calibration request", 8, nil, 0x01)
f.flag1_other = ProtoField.uint8("swarmlink.slot.flag1_other", "Bits 1 to 7 (no command sets them)", base.HEX, nil, 0xFE)
f.sleep_form = ProtoField.bool("swarmlink.slot.sleep_form", "Sleep form")
f.slot_unused = ProtoField.bytes("swarmlink.slot.unused", "Unused bytes")

f.block = ProtoField.uint8("swarmlink.block", "Block", base.DEC)
f.block_address = ProtoField.uint16("swarmlink.block.address", "Robot address", base.DEC)
f.block_type = ProtoField.uint8("swarmlink.block.type", "Block type", base.DEC)
f.answered = ProtoField.bool("swarmlink.block.answered", "Answered")
f.prox = {}
f.prox_ambient = {}
for i = 0, 7 do
  f.prox[i] = ProtoField.int16("swarmlink.block.prox" .. i, "Proximity " .. i, base.DEC)
  f.prox_ambient[i] = ProtoField.int16("swarmlink.block.prox_ambient" .. i, "Proximity ambient " .. i, base.DEC)
end
f.ground = {}
f.ground_ambient = {}
for i = 0, 3 do
  f.ground[i] = ProtoField.int16("swarmlink.block.ground" .. i, "Ground " .. i, base.DEC)
  f.ground_ambient[i] = ProtoField.int16("swarmlink.block.ground_ambient" .. i, "Ground ambient " .. i, base.DEC)
end
f.status = ProtoField.uint8("swarmlink.block.status", "Status flags", base.HEX)
f.charging = ProtoField.bool("swarmlink.block.charging", "Charging", 8, nil, 0x01)
f.button = ProtoField.bool("swarmlink.block.button", "Button pressed", 8, nil, 0x02)
f.charged = ProtoField.bool("swarmlink.block.charged", "Charged", 8, nil, 0x04)
f.acc_x = ProtoField.int16("swarmlink.block.acc_x", "Accelerometer X", base.DEC)
f.acc_y = ProtoField.int16("swarmlink.block.acc_y", "Accelerometer Y", base.DEC)
f.acc_z = ProtoField.int16("swarmlink.block.acc_z", "Accelerometer Z", base.DEC)
f.tv_remote = ProtoField.uint8("swarmlink.block.tv_remote", "TV remote code", base.DEC)
f.selector = ProtoField.uint8("swarmlink.block.selector", "Selector", base.DEC)
f.battery = ProtoField.int16("swarmlink.block.battery", "Battery", base.DEC)
f.left_steps = ProtoField.int32("swarmlink.block.left_steps", "Left motor steps", base.DEC)
f.right_steps = ProtoField.int32("swarmlink.block.right_steps", "Right motor steps", base.DEC)
f.heading = ProtoField.double("swarmlink.block.heading", "Heading")
f.x = ProtoField.int16("swarmlink.block.x", "X position", base.DEC)
f.y = ProtoField.int16("swarmlink.block.y", "Y position", base.DEC)
f.unused = ProtoField.uint8("swarmlink.block.unused", "Unused byte", base.HEX)
f.payload = ProtoField.bytes("swarmlink.block.payload", "Payload")

local function collect(t, into)
  for _, v in pairs(t) do
    if type(v) == "table" then collect(v, into) else into[#into + 1] = v end
  end
  return into
end
swarmlink.fields = collect(f, {})

local e = {
  header = ProtoExpert.new("swarmlink.expert.header", "Header byte is not 0x27",
    expert.group.MALFORMED, expert.severity.ERROR),
  short = ProtoExpert.new("swarmlink.expert.short", "Short transfer",
    expert.group.MALFORMED, expert.severity.ERROR),
  unknown_type = ProtoExpert.new("swarmlink.expert.unknown_type", "Block type the library does not decode",
    expert.group.PROTOCOL, expert.severity.WARN),
  no_answer = ProtoExpert.new("swarmlink.expert.no_answer", "Robot did not answer",
    expert.group.RESPONSE_CODE, expert.severity.NOTE),
}
swarmlink.experts = { e.header, e.short, e.unknown_type, e.no_answer }

-- ---------------------------------------------------------------------------------------------
-- Which device is a base station, and which robots a reply answers
-- ---------------------------------------------------------------------------------------------

local usb_bus = Field.new("usb.bus_id")
local usb_device = Field.new("usb.device_address")
local usb_endpoint = Field.new("usb.endpoint_address")
local usb_transfer_type = Field.new("usb.transfer_type")
local TRANSFER_BULK = 3

local function field_value(field)
  local values = { field() }
  local last = values[#values]
  return last and last.value
end

local function device_key()
  return tostring(field_value(usb_bus)) .. "." .. tostring(field_value(usb_device))
end

-- Filled on the first pass through the file, in frame order, and read on every later pass.
local base_stations = {}       -- device key -> true once it took a command packet
local last_command = {}        -- device key -> the four addresses of its last command
local answered_commands = {}   -- frame number of a reply -> the four addresses it answers

function swarmlink.init()
  base_stations = {}
  last_command = {}
  answered_commands = {}
end

-- ---------------------------------------------------------------------------------------------
-- Command packet
-- ---------------------------------------------------------------------------------------------

local flag0_bits = {
  { f.back_ir, 0x01, "back IR" }, { f.front_ir, 0x02, "front IRs" }, { f.tv_remote_on, 0x04, "TV remote" },
  { f.sleep, 0x08, "sleep" }, { f.calibrate_sensors, 0x10, "sensor calibration" }, { f.flag0_bit5, 0x20, "bit 5" },
  { f.obstacle_avoidance, 0x40, "obstacle avoidance" }, { f.cliff_avoidance, 0x80, "cliff avoidance" },
}

local function flag_names(byte, bits)
  local names = {}
  for _, bit in ipairs(bits) do
    if bit32.band(byte, bit[2]) ~= 0 then names[#names + 1] = bit[3] end
  end
  return #names > 0 and table.concat(names, ", ") or "none"
end

local function dissect_slot(tvb, tree, k)
  local base = 1 + SLOT_SIZE * k
  local address = tvb(base + 13, 2):uint()
  local flags0 = tvb(base + 3, 1):uint()
  -- The sleep form sends flag byte 0 and the address alone; colours, speeds, LEDs and flag byte 1
  -- go out as zeros. In the normal form both speed bytes are 0x00 only for two wheels at -128.
  local sleep_form = true
  for _, s in ipairs({ 0, 1, 2, 4, 5, 6, 7 }) do
    if tvb(base + s, 1):uint() ~= 0 then sleep_form = false end
  end

  local slot = tree:add(f.slot, tvb(base, SLOT_SIZE), k)
  slot:add(f.address, tvb(base + 13, 2))
  local flags = slot:add(f.flags0, tvb(base + 3, 1))
  for _, bit in ipairs(flag0_bits) do flags:add(bit[1], tvb(base + 3, 1)) end
  flags:append_text(" (" .. flag_names(flags0, flag0_bits) .. ")")
  slot:add(f.sleep_form, tvb(base, SLOT_SIZE), sleep_form):set_generated()

  local summary
  if sleep_form then
    summary = string.format("robot %d asleep", address)
  else
    local red, blue, green = tvb(base, 1):uint(), tvb(base + 1, 1):uint(), tvb(base + 2, 1):uint()
    local right, left = decode_speed(tvb(base + 4, 1):uint()), decode_speed(tvb(base + 5, 1):uint())
    slot:add(f.red, tvb(base, 1))
    slot:add(f.blue, tvb(base + 1, 1))
    slot:add(f.green, tvb(base + 2, 1))
    for _, speed in ipairs({ { f.right_speed, 4, right }, { f.left_speed, 5, left } }) do
      local item = slot:add(speed[1], tvb(base + speed[2], 1), speed[3])
      if tvb(base + speed[2], 1):uint() == 0 then item:append_text(SPEED_NO_MAGNITUDE_NOTE) end
    end
    local leds = slot:add(f.small_leds, tvb(base + 6, 1))
    for led = 0, 7 do leds:add(f.small_led[led], tvb(base + 6, 1)) end
    local flags1 = slot:add(f.flags1, tvb(base + 7, 1))
    flags1:add(f.calibrate_odometry, tvb(base + 7, 1))
    flags1:add(f.flag1_other, tvb(base + 7, 1))
    summary = string.format("robot %d speed L %d R %d, RGB %d/%d/%d", address, left, right, red, green, blue)
  end
  slot:add(f.slot_unused, tvb(base + 8, 5))
  slot:set_text(string.format("Slot %d: %s, flags %s", k, summary, flag_names(flags0, flag0_bits)))
  return address
end

local function dissect_command(tvb, pinfo, tree)
  pinfo.cols.info = "Command"
  local header = tree:add(f.header, tvb(0, 1))
  if tvb(0, 1):uint() ~= HEADER_BYTE then
    header:add_proto_expert_info(e.header, string.format("Header byte 0x%02x, not 0x27", tvb(0, 1):uint()))
  end
  local addresses = {}
  for k = 0, 3 do
    if tvb:len() < 1 + SLOT_SIZE * (k + 1) then break end
    addresses[k] = dissect_slot(tvb, tree, k)
    pinfo.cols.info:append((k == 0 and " to " or ", ") .. addresses[k])
  end
  if addresses[0] == nil then pinfo.cols.info:append(" (short transfer)") end
  if tvb:len() > 61 then tree:add(f.trailer, tvb(61, tvb:len() - 61)) end
  if not pinfo.visited then last_command[device_key()] = addresses end
end

-- ---------------------------------------------------------------------------------------------
-- Reply packet
-- ---------------------------------------------------------------------------------------------

-- Each entry: offset in the block, field, encoding width (2: s16le, 4: 32-bit little-endian,
-- 1: byte), unit appended to the value.
local block_layouts = {
  [3] = { { 1, f.prox[0], 2 }, { 3, f.prox[1], 2 }, { 5, f.prox[2], 2 }, { 7, f.prox[3], 2 },
          { 9, f.prox[5], 2 }, { 11, f.prox[6], 2 }, { 13, f.prox[7], 2 } },
  [4] = { { 1, f.prox[4], 2 }, { 3, f.ground[0], 2 }, { 5, f.ground[1], 2 }, { 7, f.ground[2], 2 },
          { 9, f.ground[3], 2 }, { 11, f.acc_x, 2, " counts" }, { 13, f.acc_y, 2, " counts" },
          { 15, f.tv_remote, 1 } },
  [5] = { { 1, f.prox_ambient[0], 2 }, { 3, f.prox_ambient[1], 2 }, { 5, f.prox_ambient[2], 2 },
          { 7, f.prox_ambient[3], 2 }, { 9, f.prox_ambient[5], 2 }, { 11, f.prox_ambient[6], 2 },
          { 13, f.prox_ambient[7], 2 }, { 15, f.selector, 1 } },
  [6] = { { 1, f.prox_ambient[4], 2 }, { 3, f.ground_ambient[0], 2 }, { 5, f.ground_ambient[1], 2 },
          { 7, f.ground_ambient[2], 2 }, { 9, f.ground_ambient[3], 2 }, { 11, f.acc_z, 2, " counts" },
          { 13, f.battery, 2, " (raw converter reading)" }, { 15, f.unused, 1 } },
  [7] = { { 1, f.left_steps, 4, " steps" }, { 5, f.right_steps, 4, " steps" },
          { 11, f.x, 2, " mm" }, { 13, f.y, 2, " mm" }, { 15, f.unused, 1 } },
}

local function dissect_block(tvb, tree, k, address)
  local base = BLOCK_SIZE * k
  local t = tvb(base, 1):uint()
  -- A reply whose command is not in the capture answers robots this capture does not name.
  local who = address and string.format("robot %d", address) or string.format("block %d", k)
  local block = tree:add(f.block, tvb(base, BLOCK_SIZE), k)
  block:set_text(string.format("Block %d: %s, %s (%d)", k, who, block_type_name(t), t))
  if address then block:add(f.block_address, tvb(base, BLOCK_SIZE), address):set_generated() end
  local type_item = block:add(f.block_type, tvb(base, 1))
  type_item:append_text(" (" .. block_type_name(t) .. ")")
  block:add(f.answered, tvb(base, 1), t > 2):set_generated()

  if t <= 2 then
    block:add_proto_expert_info(e.no_answer, "No answer from " .. who)
    return who .. " no answer"
  end
  local layout = block_layouts[t]
  if not layout then
    block:add(f.payload, tvb(base + 1, BLOCK_SIZE - 1))
    type_item:add_proto_expert_info(e.unknown_type, string.format(
      "Block type %d is not one the library decodes: an answer without sensor data", t))
    return who .. " " .. block_type_name(t)
  end
  for _, entry in ipairs(layout) do
    local offset, field, width, unit = entry[1], entry[2], entry[3], entry[4]
    local item = width == 1 and block:add(field, tvb(base + offset, 1)) or block:add_le(field, tvb(base + offset, width))
    if unit then item:append_text(unit) end
  end
  if t == 3 then
    local status = block:add(f.status, tvb(base + 15, 1))
    status:add(f.charging, tvb(base + 15, 1))
    status:add(f.button, tvb(base + 15, 1))
    status:add(f.charged, tvb(base + 15, 1))
  elseif t == 7 then
    -- The heading travels in tenths of a degree; the library keeps it in whole degrees.
    local tenths = tvb(base + 9, 2):le_int()
    block:add(f.heading, tvb(base + 9, 2), tenths / 10):append_text(" degrees")
  end
  return who .. " " .. block_type_name(t)
end

local function dissect_reply(tvb, pinfo, tree)
  if not pinfo.visited then answered_commands[pinfo.number] = last_command[device_key()] end
  local addresses = answered_commands[pinfo.number] or {}
  local parts = {}
  for k = 0, 3 do
    if tvb:len() < BLOCK_SIZE * (k + 1) then break end
    parts[#parts + 1] = dissect_block(tvb, tree, k, addresses[k])
  end
  pinfo.cols.info = #parts > 0 and "Reply: " .. table.concat(parts, ", ") or "Reply (short transfer)"
end

-- ---------------------------------------------------------------------------------------------
-- Entry points
-- ---------------------------------------------------------------------------------------------

function swarmlink.dissector(tvb, pinfo, tree)
  local length = tvb:len()
  if length == 0 or field_value(usb_transfer_type) ~= TRANSFER_BULK then return 0 end
  pinfo.cols.protocol = "swarmlink"
  local in_endpoint = field_value(usb_endpoint) == ENDPOINT_IN
  local subtree = tree:add(swarmlink, tvb(), in_endpoint and "swarmlink reply" or "swarmlink command")
  if length < PACKET_SIZE then
    subtree:add_proto_expert_info(e.short, string.format("Short transfer: %d of %d bytes", length, PACKET_SIZE))
  end
  if in_endpoint then
    dissect_reply(tvb, pinfo, subtree)
  else
    dissect_command(tvb, pinfo, subtree)
  end
  return length
end

local function heuristic(tvb, pinfo, tree)
  local length = tvb:len()
  if length == 0 or length > PACKET_SIZE then return false end
  local endpoint = field_value(usb_endpoint)
  if endpoint == ENDPOINT_OUT then
    if tvb(0, 1):uint() ~= HEADER_BYTE then return false end
    base_stations[device_key()] = true
  elseif endpoint ~= ENDPOINT_IN or not base_stations[device_key()] then
    return false
  end
  swarmlink.dissector(tvb, pinfo, tree)
  return true
end

DissectorTable.get("usb.product"):add(0x19150101, swarmlink)
swarmlink:register_heuristic("usb.bulk", heuristic)
