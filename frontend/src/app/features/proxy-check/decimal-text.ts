/**
 * The shortest decimal text that reads back as `value` (what `String` gives), written out in
 * plain digits: JavaScript switches to an exponent below 1e-6 and from 1e21 up, and the page
 * shows and exports every number without one. Infinities and NaN, which no digits can write,
 * keep their names.
 */
export function shortestDecimal(value: number): string {
  const text = String(value);
  const exponentAt = text.indexOf('e');
  if (exponentAt < 0) {
    return text;
  }
  const sign = text.startsWith('-') ? '-' : '';
  const mantissa = text.slice(sign.length, exponentAt);
  const digits = mantissa.replace('.', '');
  // The mantissa has one digit before its point; the exponent moves the point from there.
  const point = 1 + Number(text.slice(exponentAt + 1));
  if (point <= 0) {
    return `${sign}0.${'0'.repeat(-point)}${digits}`;
  }
  if (point >= digits.length) {
    return `${sign}${digits}${'0'.repeat(point - digits.length)}`;
  }
  return `${sign}${digits.slice(0, point)}.${digits.slice(point)}`;
}

/**
 * `value` rounded to two decimals, exact ties away from zero, in plain digits. `toFixed` rounds
 * so up to 1e21; above that every double is a whole number and its exact digits are written.
 */
export function fixedTwoDecimals(value: number): string {
  if (!Number.isFinite(value) || Math.abs(value) < 1e21) {
    return value.toFixed(2);
  }
  return `${BigInt(value)}.00`;
}
