// Portuguese (Brazil) texts for counts, sizes and times.

const countFormat = new Intl.NumberFormat("pt-BR", { maximumFractionDigits: 0 });
const oneDecimalFormat = new Intl.NumberFormat("pt-BR", { maximumFractionDigits: 1 });
const timeFormat = new Intl.DateTimeFormat("pt-BR", { hour: "2-digit", minute: "2-digit", hourCycle: "h23" });
const dayMonthFormat = new Intl.DateTimeFormat("pt-BR", { day: "numeric", month: "short" });

export function formatCount(value: number): string {
  return countFormat.format(value);
}

export function formatQuantity(value: number, singular: string, plural: string): string {
  return `${formatCount(value)} ${value === 1 ? singular : plural}`;
}

const byteUnits = ["B", "KiB", "MiB", "GiB", "TiB"] as const;

export function formatBytes(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined) return "Tamanho não informado";
  // Counted rather than taken from a logarithm, so exact powers of 1024 never
  // fall one unit short through rounding.
  let index = 0;
  while (index < byteUnits.length - 1 && bytes >= 1024 ** (index + 1)) index += 1;
  return `${oneDecimalFormat.format(bytes / 1024 ** index)} ${byteUnits[index]}`;
}

export function formatRemaining(bytesLeft: number, bytesPerSecond: number): string | null {
  if (!(bytesLeft > 0) || !(bytesPerSecond > 0)) return null;
  const minutes = Math.round(bytesLeft / bytesPerSecond / 60);
  if (minutes < 1) return "menos de 1 min";
  if (minutes < 60) return `cerca de ${minutes} min`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest === 0 ? `cerca de ${hours} h` : `cerca de ${hours} h ${rest} min`;
}

// Date, "T", time with optional fraction, then "Z" or an offset; the date
// parser alone would also take texts that are no such time ("2024", "May 5").
const rfc3339 = /^\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/;

export function parseTime(text: string): Date | null {
  if (!rfc3339.test(text)) return null;
  const time = Date.parse(text);
  return Number.isNaN(time) ? null : new Date(time);
}

export function formatRelativeTime(text: string, now: Date = new Date()): string {
  const time = parseTime(text);
  if (!time) return "";
  const minutes = (now.getTime() - time.getTime()) / 60_000;
  if (minutes < 1) return "agora há pouco";
  if (minutes < 60) return `há ${Math.floor(minutes)} min`;
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (time >= today) return `hoje às ${timeFormat.format(time)}`;
  if (time >= yesterday) return `ontem às ${timeFormat.format(time)}`;
  return `em ${dayMonthFormat.format(time)}`;
}
