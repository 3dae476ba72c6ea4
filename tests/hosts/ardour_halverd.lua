-- Halverd as Ardour's Lua sees it, shared by the ardour7-lua scripts here (loaded with dofile,
-- from the folder host_checks.sh names in HALVERD_SCRIPTS).
local M = {}
M.types = { LV2 = ARDOUR.PluginType.LV2, VST3 = ARDOUR.PluginType.VST3 }
M.ids = { LV2 = "https://tavikaudio.com/plugins/Halverd", VST3 = "Halverd" }

-- Ardour's control of Halverd's parameter `name` (nil if it shows none). The VST3's parameters
-- are control ports; the LV2's are patch properties (as JUCE's LV2 client gives them), which
-- Ardour controls by the property's URID, named "property-<URI>" (Lua has no URI map, so the
-- URIDs are searched).
function M.parameterControl(processor, kind, name)
  local automatable = processor:to_insert():to_automatable()
  if kind == "VST3" then
    local plugin = processor:to_insert():plugin(0)
    for n = 0, plugin:parameter_count() - 1 do
      local id, references = plugin:nth_parameter(n, true)  -- (id, {n, ok})
      if references[2] and plugin:parameter_is_input(id) and plugin:parameter_label(id) == name then
        return automatable:automation_control(Evoral.Parameter(ARDOUR.AutomationType.PluginAutomation, 0, id), false)
      end
    end
  else
    local pluginPropertyAutomation = ARDOUR.AutomationType.PluginAutomation + 1  -- not bound to Lua
    for urid = 1, 4096 do
      local control = automatable:automation_control(Evoral.Parameter(pluginPropertyAutomation, 0, urid), false)
      if not control:isnil() and control:name() == "property-" .. M.ids.LV2 .. ":" .. name then return control end
    end
  end
  return nil
end

return M
