/** A level in dBFS as the fill of a meter, 0 to 1. */
export const meterFill = (db: number): number => Math.min(1, Math.max(0, (db + 60) / 48));
