// EngineAccess.dll is the engine access core linked whole; its export list says what it offers.
