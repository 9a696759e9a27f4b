// The product's mark and its name line.
function rhombus(t: number): string {
  return `M32 ${t + 24} L56 ${t + 13.5} Q58 ${t + 12} 56 ${t + 10.5} L32 ${t} L8 ${t + 10.5} Q6 ${t + 12} 8 ${t + 13.5} Z`;
}

export function BrandMark({ size = 30 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 64 64" aria-hidden="true" className="brand-mark">
      <g stroke="currentColor" strokeWidth={2} strokeLinejoin="round" fill="currentColor">
        <path d={rhombus(36)} opacity={0.35} />
        <path d={rhombus(24)} opacity={0.75} />
        <path d={rhombus(10)} fill="var(--cherry)" stroke="var(--cherry)" />
      </g>
      <g stroke="#fff" strokeWidth={3} strokeLinecap="round" strokeLinejoin="round" fill="none">
        <path d="M23.5 17 L31 22 L23.5 27" />
        <path d="M33.5 27 L41.5 27" />
      </g>
    </svg>
  );
}

export function BrandLine({ large = false }: { large?: boolean }) {
  return (
    <div className="brand-line">
      <BrandMark size={large ? 40 : 28} />
      <span className="brand-name" style={{ fontSize: large ? 26 : 17 }}>
        <span className="brand-first">Orbek</span>
        <span className="brand-rest">host</span>
      </span>
      <span className="brand-badge">Manager</span>
    </div>
  );
}
