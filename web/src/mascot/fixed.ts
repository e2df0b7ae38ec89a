// Number.prototype.toFixed for the mascot's numbers, without a new string
// each time. The animation writes about a hundred numbers every frame, and
// each fresh text would be garbage the page's heap piles up until a full
// collection; the same few thousand texts recur, so they are kept.

const SCALE = [1, 10, 100, 1000, 10000];
// Below this the product below is within 1e-9 of the exact value.
const FAST_LIMIT = 1e7;
// Past this many texts of one precision the kept ones are dropped: a bound,
// not a size the mascot reaches (its coordinates stay within a few thousand
// tenths).
const KEPT_LIMIT = 8192;
const kept: Map<number, string>[] = SCALE.map(() => new Map());

// Exactly x.toFixed(digits) for digits 0 to 4.
export function fixedText(x: number, digits: number): string {
  const scale = SCALE[digits];
  const negative = x < 0;
  const scaled = (negative ? -x : x) * scale;
  if (!(scaled < FAST_LIMIT)) return x.toFixed(digits); // also NaN
  const whole = Math.floor(scaled);
  const fraction = scaled - whole;
  // toFixed rounds the exact value half up; the product is within 1e-7 of
  // it here, so only a fraction this close to one half needs toFixed itself.
  if (Math.abs(fraction - 0.5) < 1e-7) return x.toFixed(digits);
  const n = fraction > 0.5 ? whole + 1 : whole;
  const key = negative ? -n - 1 : n;
  const cache = kept[digits];
  const found = cache.get(key);
  if (found !== undefined) return found;
  if (cache.size >= KEPT_LIMIT) cache.clear();
  const text = x.toFixed(digits);
  cache.set(key, text);
  return text;
}
