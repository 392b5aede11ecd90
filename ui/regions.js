// The LoRaWAN regions a session or the configuration may name, with the
// edges of each region's band (Hz) from the regional parameters, and what
// the configured radio may transmit.

export const BANDS = {
  AS_920_923: [915000000, 928000000],
  AS_923_925: [915000000, 928000000],
  AU_915_928: [915000000, 928000000],
  CN_470_510: [470000000, 510000000],
  CN_779_787: [779000000, 787000000],
  EU_433: [433050000, 434790000],
  EU_863_870: [863000000, 870000000],
  IN_865_867: [865000000, 867000000],
  KR_920_923: [920000000, 923000000],
  US_902_928: [902000000, 928000000],
};
export const REGIONS = Object.keys(BANDS);

// The configured region's name and band, or null when it names none known.
export function bandOf(conf) {
  const region = conf && conf.lorawan_conf && conf.lorawan_conf.region;
  return typeof region === 'string' && BANDS[region] ? { region, edges: BANDS[region] } : null;
}

// The highest rf_power (dBm) of the configuration's gain table, or null
// when it has none.
export function highestPower(conf) {
  const sx = conf && conf.SX1301_conf;
  if (!sx || typeof sx !== 'object') return null;
  let best = null;
  for (let i = 0; i < 16; i++) {
    const p = sx[`tx_lut_${i}`] && sx[`tx_lut_${i}`].rf_power;
    if (Number.isInteger(p) && (best === null || p > best)) best = p;
  }
  return best;
}
