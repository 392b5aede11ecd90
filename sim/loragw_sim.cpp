// First form of the simulated concentrator library: every call succeeds and
// nothing is ever received.
#define LGWSIM_EXPORT extern "C" __attribute__((visibility("default")))

LGWSIM_EXPORT int lgw_board_setconf(const void*) { return 0; }
LGWSIM_EXPORT int lgw_rxrf_setconf(unsigned char, const void*) { return 0; }
LGWSIM_EXPORT int lgw_rxif_setconf(unsigned char, const void*) { return 0; }
LGWSIM_EXPORT int lgw_txgain_setconf(const void*) { return 0; }
LGWSIM_EXPORT int lgw_lbt_setconf(const void*) { return 0; }
LGWSIM_EXPORT int lgw_start() { return 0; }
LGWSIM_EXPORT int lgw_stop() { return 0; }
LGWSIM_EXPORT int lgw_receive(unsigned char, void*) { return 0; }
LGWSIM_EXPORT int lgw_send(const void*) { return 0; }
LGWSIM_EXPORT int lgw_status(unsigned char, unsigned char* code) {
  if (code) *code = 2;
  return 0;
}
