--LuaWithModel
-- The prelude of every model-bound Lua state, run before any script of the state's owner. It
-- turns the `cpp` object into the scripts' vocabulary: the model proxy `m`, tree values,
-- change hooks with callbacks, deferred calls, procedures, diagnostics, resources, one-time
-- loading of script files and the relation constructors with their commit into a spec text.
-- It defines globals only (scripts may redefine any of them) and returns nothing.
-- unserializeNoThrow, the data-only reader of saved values, is registered by the connection.

--==== model access ====

function getModelTreeValue(modelName)
  if modelName == nil or not cpp:objectExists(modelName) then return end
  local value = cpp:get(modelName)
  if value == "ModelTreeValueTableId" then
    local t = {}
    local i = 1
    while true do
      local element = getModelTreeValue(modelName .. "_" .. i)
      if element == nil then break end
      t[i] = element
      i = i + 1
    end
    value = t
  end
  return value
end

function setModelTreeValue(modelName, value, doCreate, metaInfo)
  if not doCreate and (modelName == nil or not cpp:objectExists(modelName)) then return end
  if type(value) == "table" then
    for key, element in pairs(value) do
      if setModelTreeValue(modelName .. "_" .. key, element, doCreate) ~= true then return end
    end
    if not doCreate then
      assert(cpp:get(modelName) == "ModelTreeValueTableId")
      cpp:set(modelName, "")  -- the marker written next is then always a change
    end
    value = "ModelTreeValueTableId"
  end
  if doCreate then
    cpp:create(modelName, value)
    if metaInfo ~= nil then
      if type(metaInfo) ~= "table" then throw("setModelTreeValue() metaInfo not table!") end
      for key, meta in pairs(metaInfo) do cpp:createMeta(modelName, key, meta) end
    end
  else
    cpp:set(modelName, value)
  end
  return true
end

local function nameText(name)
  if name == nil then return "(nil)" end
  return tostring(name)
end

function legacy_get(name, ...)
  local value = getModelTreeValue(name)
  if value == nil then throw("get : Unknown model object! " .. nameText(name)) end
  return value
end

function legacy_set(name, v, ...)
  if setModelTreeValue(name, v, ...) ~= true then throw("set : Unknown model object! " .. nameText(name)) end
end

function create(name, v, ...)
  legacy_set(name, v, true, ...)
  return nameToId(name)
end

m = setmetatable({}, {
  __index = function(_, name) return legacy_get(name) end,
  __newindex = function(_, name, value) legacy_set(name, value) end,  -- nothing is stored in m
})

modelLuaTables = {}

function objectExists(name, ...)
  if name == nil or name == "" then throw('objectExists() incorrect arg: nil or ""') end
  if type(name) == "table" then
    local shown = ""
    if serialize2 then shown = tostring(serialize2(name)) end
    throw("objectExists() incorrect arg type table:" .. shown)
  end
  return cpp:objectExists(name, ...)
end

function nameToId(name, ...) return cpp:nameToId(name, ...) end
function copy(src, dst) cpp:set(dst, cpp:get(src)) end
function invalidate(name) cpp:set(name, cpp:get(name) + 1) end
function getRawDataState(...) return cpp:getRawDataState(...) end
function setRawDataState(...) return cpp:setRawDataState(...) end
function truncToFloat(...) return cpp:truncToFloat(...) end
function flushModelSync(...) return cpp:flushModelSync(...) end
function flushCustomObserver(...) return cpp:flushCustomObserver(...) end

function createSyncSpecParam(name)
  create(name, "")
  return cpp:createRelationSpecParam(nameToId(name))
end

function getParamSet(name, ...)
  cpp:getParamSet(name, ...)
  return _getParamSetReturn
end

--==== change hooks and deferred calls ====

modelHooks = {__maxCount = 0, __freeIds = {}}
doLaterQueue = {}

function allocateId(t)
  if t.__maxCount == nil then throw("LuaWithModel: __maxCount Expected") end
  t.__maxCount = t.__maxCount + 1
  return t.__maxCount
end

function allocateHookEntry(t)
  local free = t.__freeIds
  if free ~= nil and #free > 0 then return table.remove(free) end
  return allocateId(t)
end

function onChange(modelName, func, ...)
  if type(func) ~= "function" then
    throw("onChange func not a function: " .. tostring(modelName) .. ": " .. tostring(func))
  end
  if type(modelName) ~= "string" then throw("OnChange no such param") end
  local entry = modelHooks[modelName]
  if entry == nil then
    entry = {refCount = 0, __maxCount = 0, __freeIds = {}}
    modelHooks[modelName] = entry
  end
  local listenId = entry.id or allocateHookEntry(modelHooks)
  if entry.refCount == 0 then
    modelHooks[listenId] = modelName
    entry.id = listenId
    if not objectExists(modelName) then throw("OnChange no such param") end  -- the id stays reserved
    cpp:onChangeHook(modelName, listenId)
  end
  entry.refCount = entry.refCount + 1
  local index = allocateHookEntry(entry)
  entry[index] = {func, {n = select("#", ...), ...}, true}
  return {listenId, index}
end

-- The hook entry and callback record of a reference, or nothing.
local function hookRecord(ref)
  local modelName = modelHooks[ref[1]]
  if type(modelName) ~= "string" then return end
  local entry = modelHooks[modelName]
  return modelName, entry, entry[ref[2]]
end

function onChangeUnhook(ref)
  local listenId = ref[1]
  local modelName, entry, record = hookRecord(ref)
  if modelName == nil then
    alert("onChangeUnhook() modelName missing for ref", listenId)
    return
  end
  if record == nil then return end  -- unhooked before
  entry[ref[2]] = nil
  table.insert(entry.__freeIds, ref[2])
  entry.refCount = entry.refCount - 1
  if entry.refCount == 0 then
    cpp:onChangeUnhook(listenId)
    entry.id = nil
    modelHooks[listenId] = nil
    table.insert(modelHooks.__freeIds, listenId)
  end
end

function enableHook(ref, active, runInitFuncs)
  local modelName, _, record = hookRecord(ref)
  if modelName == nil then
    alert("onActiveChange() modelName missing for ref", ref[1])
    return
  end
  if record == nil then return end
  record[3] = active and true or false
  if active and runInitFuncs then record[1](unpack(record[2], 1, record[2].n)) end
end

function luaModelChange(id) return luaModelChange_(id) end

function luaModelChange_(id)
  local modelName = modelHooks[id]
  if type(modelName) ~= "string" then return end
  local entry = modelHooks[modelName]
  local count = entry.__maxCount  -- callbacks added during this delivery wait for the next
  for i = 1, count do
    local record = entry[i]
    if record ~= nil and record[3] == true then record[1](unpack(record[2], 1, record[2].n)) end
  end
end

function doLater(func) doLaterQueue[#doLaterQueue + 1] = func end

function laterExecute()
  local queue = doLaterQueue
  if #queue == 0 then return 0 end  -- asked after every event and idle tick: no new table then
  doLaterQueue = {}  -- what the functions queue now waits for the next call
  for i = 1, #queue do queue[i]() end
  return #queue
end

--==== procedures ====

cppProc = setmetatable({}, {
  __index = function(_, name) return function(...) return cpp:proc(name, ...) end end,
})

function proc(id, ...) return cpp:proc(id, ...) end
function getWrapperType(...) return cppProc.getWrapperType(...) end

--==== diagnostics ====

local function joinText(str, ...)
  local text = tostring(str)
  for i = 1, select("#", ...) do
    local value = select(i, ...)
    if value == nil then break end
    text = text .. ": " .. tostring(value)
  end
  return text
end

function trace(str, ...) return cpp:trace(joinText(str, ...)) end
function alert(str, ...) cpp:alert(joinText(str, ...)) end

local function traceback()
  if debug and debug.traceback then return debug.traceback() end
  return ""
end

-- A store without "RELEASE_BUILD" counts as a release build.
function throw(...)
  local message = ...
  trace(traceback())
  local extra = ""
  if cpp:objectExists("RELEASE_BUILD") and cpp:get("RELEASE_BUILD") == 0 then extra = "\n\n" .. traceback() end
  cpp:luaThrow(message .. extra)
end

function eval(str, from)
  local loaded, func, message = pcall(loadstring, str, from)
  if not loaded then
    func, message = nil, func
  end
  if func == nil then
    local where = from
    if where == nil then
      if type(str) == "string" then
        where = string.sub(str, 1, 500)
      else
        where = "eval str NOT A STRING but" .. type(str)
      end
    end
    throw("\n" .. tostring(where) .. " " .. tostring(message))
  end
  local ok, result = pcall(func)
  if not ok then throw("\n" .. tostring(from or str) .. " " .. tostring(result)) end
  return result
end

function traceEnable(...) return cpp:traceEnable(...) end
function luaTraceEnable(...) return cpp:luaDebugHookEnable(1, ...) end
function luaCallstackEnable(...) return cpp:luaDebugHookEnable(2, ...) end
function luaProfileEnable(...) return cpp:luaDebugHookEnable(3, ...) end
function breakpoint(str, val, ...) return cpp:debug(str, val, ...) end
function modelDebugDump(...) return cpp:modelDebugDump(...) end

function textEditDialog(t, title, f)
  local text = cpp:textEditDialog(t, title)
  m.MouseDown = 0
  m.RMouseDown = 0
  m.MMouseDown = 0
  f(text)
end

--==== resources ====

-- Only the empty text is refused as a domain here; the cpp method refuses a nil one itself.
function getRawResource(domain, ...)
  if domain == "" then throw("getRawResource() no domain!") end
  return cpp:getRawResource(domain, ...)
end

function getTextResource(domain, ...)
  if domain == "" then throw("getTextResource() no domain!") end
  return cpp:getTextResource(domain, ...)
end

function saveTextResource(domain, ...)
  if domain == "" then throw("saveTextResource() no domain!") end
  return cpp:saveTextResource(domain, ...)
end

function removeResource(domain, ...)
  if domain == "" then throw("removeResource() no domain!") end
  return cpp:removeResource(domain, ...)
end

function resourceExists(domain, ...)
  if domain == "" then throw("resourceExists() no domain!") end
  return cpp:resourceExists(domain, ...)
end

function isResourceLocked(domain, ...)
  if domain == "" then throw("isResourceLocked() no domain!") end
  return cpp:isResourceLocked(domain, ...)
end

function getResourceSize(domain, ...)
  if domain == "" then throw("getResourceSize() no domain!") end
  return cpp:getResourceSize(domain, ...)
end

function getResourceModifiedTime(domain, ...)
  if domain == "" then throw("getResourceModifiedTime() domain!") end
  return cpp:getResourceModifiedTime(domain, ...)
end

function getResourceHash(domain, ...)
  if domain == "" then throw("getResourceHash() no domain!") end
  return cpp:getResourceHash(domain, ...)
end

function saveTableResource(domain, name, flat, data, ...)
  if domain == "" then throw("saveTableResource() no domain!") end
  if type(data) == "table" and serialize then data = serialize(data) end
  return cpp:saveTableResource(domain, name, flat, data, ...)
end

function scanDomain(...) cpp:scanDomain(...) end

function getFlatFileList(...)
  cpp:getFlatFileList(...)
  local list = _getFlatFileListReturn
  _getFlatFileListReturn = nil
  return list
end

function clearCache(...) return cpp:clearCache(...) end

function INCLUDE(file, nonflat)
  local inited = _G[file .. "_inited"]
  if inited ~= nil then return inited end
  -- nonflat is accepted and does not change the lookup: files are found by flat name
  local text = cpp:getTextResource("app", file, true, true)
  local path = cpp:getFullPath("app", file, true)
  local result = eval(text, path)
  if not result then result = true end
  _G[file .. "_inited"] = result
  return result
end

function require(name)
  local loaded = package.loaded[name]
  if loaded then return loaded end
  local file = (string.gsub(name, "^.*%.", "")) .. ".lua"
  local result = INCLUDE(file)
  package.loaded[name] = result
  return result
end

--==== relation constructors ====

local function need(name, message)
  if not objectExists(name) then throw(message .. tostring(name)) end
end

function syncCopy(src, dst, direct)
  need(src, "syncCopy no such src param ")
  need(dst, "syncCopy no such dst param ")
  return {direct and "Dc" or "c", src, dst}
end

local function threeNames(opcode, a, b, dst, prefix)
  need(a, prefix .. " no such a param ")
  need(b, prefix .. " no such b param ")
  need(dst, prefix .. " no such dst param ")
  return {opcode, a, b, dst}
end

function syncAdd(a, b, dst) return threeNames("a", a, b, dst, "syncAdd") end
function syncMul(a, b, dst) return threeNames("m", a, b, dst, "syncMul") end
function syncMulBipolarA(a, b, dst) return threeNames("n", a, b, dst, "syncCopy") end
function syncMulBipolarAB(a, b, dst) return threeNames("o", a, b, dst, "syncMulBipolarAB") end
function syncMulMixInv(a, b, dst) return threeNames("p", a, b, dst, "syncMulBipolarAB") end

function syncMulTriple(a, b, c, dst, curve_a, curve_b, curve_c)
  need(a, "syncMulTriple no such a param ")
  need(b, "syncMulTriple no such b param ")
  need(c, "syncMulTriple no such c param ")
  need(dst, "syncMulTripe no such dst param ")
  return {"M", a, b, c, dst, curve_a, curve_b, curve_c}
end

function syncNoiseGen(dst, gain, chaos, smooth, decay, bipolar, fxreset)
  need(dst, "syncNoiseGen no such a param ")
  need(gain, "syncNoiseGen no such a param ")
  need(chaos, "syncNoiseGen no such a param ")
  need(smooth, "syncNoiseGen no such a param ")
  need(decay, "syncNoiseGen no such b param ")
  if not fxreset then throw("syncNoiseGen no fxreset param") end
  if type(fxreset) == "string" then need(fxreset, "syncNoiseGen no such b param ") end
  return {bipolar and "O" or "N", dst, gain, chaos, smooth, decay, fxreset}
end

function syncModulateAndClamp(inp, modulator, dst, modstyle)
  need(inp, "syncCopy no such a param ")
  need(modulator, "syncCopy no such a param ")
  need(dst, "syncCopy no such a param ")
  need(modstyle, "syncCopy no such a param ")
  return {"b", inp, modulator, dst, modstyle}
end

function syncTriangleCrossFade(from, toLeft, toRight)
  need(from, "syncFromTo no such from param ")
  need(toLeft, "syncFromTo no such to param ")
  need(toRight, "syncFromTo no such to param ")
  return {"X", from, toLeft, toRight}
end

function syncFromTo(from, fromMin, fromMax, to, toMin, toMax, curve)
  need(from, "syncFromTo no such from param ")
  need(to, "syncFromTo no such to param ")
  return {"f", from, tonumber(fromMin), tonumber(fromMax), to, tonumber(toMin or 0), tonumber(toMax or 1),
          tonumber(curve or 0.5)}
end

function syncFromToKnob(from, to, toMin, toMid, toMax, minCurve, maxCurve)
  need(from, "syncFromTo no such from param ")
  need(to, "syncFromTo no such to param ")
  return {"F", from, to, tonumber(toMin), tonumber(toMid), tonumber(toMax), tonumber(minCurve), tonumber(maxCurve)}
end

local function twoNames(opcode, src, dst, prefix)
  need(src, prefix .. " no such src param ")
  need(dst, prefix .. " no such dst param ")
  return {opcode, src, dst}
end

function syncKnob2Gain(src, dst) return twoNames("k", src, dst, "syncKnob2Gain") end
function syncGain2Knob(src, dst) return twoNames("l", src, dst, "syncGain2Knob") end
function syncSlider2Gain(src, dst) return twoNames("s", src, dst, "syncSlider2Gain") end
function syncGain2Slider(src, dst) return twoNames("t", src, dst, "syncGain2Slider") end

function syncKnob2AnyGain(src, dst, minGain, maxGain, minCurve, maxCurve)
  local record = twoNames("K", src, dst, "syncKnob2Gain")
  record[4] = minGain
  record[5] = maxGain
  record[6] = tonumber(minCurve or 0.5)
  record[7] = tonumber(maxCurve or 0.5)
  return record
end

-- The relation engine reads a factor after the two objects: 1 when none is given.
function syncQuantized(src, dst, factor)
  local record = twoNames("q", src, dst, "syncQuantized")
  if factor == nil then factor = 1 end
  record[4] = factor
  return record
end

function syncToScaled(src, dst, direct)
  return twoNames(direct and "DS" or "S", src, dst, "syncToScaled")
end

function syncFromScaled(src, dst, direct)
  return twoNames(direct and "DU" or "U", src, dst, "syncFromScaled")
end

function syncCommit(modelName, spec, withInit)
  local parts = {}
  if withInit then parts[1] = "I " end
  for _, record in ipairs(spec) do
    parts[#parts + 1] = record[1] .. " "
    for i = 2, #record do
      local operand = record[i]
      local number
      if type(operand) == "string" then
        number = nameToId(operand)
      else
        number = math.floor(operand * 65536)
      end
      parts[#parts + 1] = string.format("%X", number) .. " "
    end
  end
  m[modelName] = table.concat(parts)
end
