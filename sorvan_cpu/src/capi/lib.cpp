// The engine library. Loading it runs no engine code: every engine global is
// created on first use (memory profile, result slots, pools).
