-- Halverd's parameter relations, run once by every new instance. The three knobs set the
-- gains of the low band, the high band and the output (the "kdb" law: 0.5 is unity, 0 is
-- silence); the crossover knob is the crossover block's frequency. The relation engine keeps
-- the targets in step whenever a knob moves, on the thread that delivers the instance's
-- notifications.
createSyncSpecParam("HalverdRelations")
syncCommit("HalverdRelations", {
    syncKnob2Gain("Low", "LowGain_Gain"),
    syncKnob2Gain("High", "HighGain_Gain"),
    syncKnob2Gain("Output", "OutGain_Gain"),
    syncCopy("XoverFreq", "Xover_Freq"),
}, true)
