// Our own line icons on a 24-unit grid, stroked in the current text colour.
const paths: Record<string, string[]> = {
  Play: ['M7 4l13 8-13 8z'],
  File: ['M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z', 'M14 3v5h5'],
  Shield: ['M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z'],
  Key: ['M15 4a5 5 0 1 1-4.6 7L4 17.4V20h3v-2h2v-2h2l1.4-1.4A5 5 0 0 1 15 4z', 'M16.5 7.5h.01'],
  Users: ['M9 11a4 4 0 1 0 0-8 4 4 0 0 0 0 8z', 'M2 21v-1a6 6 0 0 1 12 0v1', 'M16 3.5a4 4 0 0 1 0 7.5', 'M18 14a6 6 0 0 1 4 6v1'],
  Info: ['M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z', 'M12 11v5', 'M12 8h.01'],
  LogOut: ['M9 21H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h4', 'M16 17l5-5-5-5', 'M21 12H9'],
  RefreshCw: ['M21 12a9 9 0 0 1-15.5 6.2L3 16', 'M3 12a9 9 0 0 1 15.5-6.2L21 8', 'M21 3v5h-5', 'M3 21v-5h5'],
  TriangleAlert: ['M10.3 3.9L2 18a2 2 0 0 0 1.7 3h16.6a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z', 'M12 9v4', 'M12 17h.01'],
  Check: ['M20 6L9 17l-5-5'],
  Folder: ['M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z'],
  ArrowRight: ['M5 12h14', 'M13 6l6 6-6 6'],
  Square: ['M5 5h14v14H5z'],
  Download: ['M12 3v12', 'M7 10l5 5 5-5', 'M5 21h14'],
  ChevronDown: ['M6 9l6 6 6-6'],
  Activity: ['M22 12h-4l-3 9L9 3l-3 9H2'],
  X: ['M18 6L6 18', 'M6 6l12 12'],
  Compass: ['M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z', 'M16 8l-2 6-6 2 2-6z'],
  Send: ['M22 2L11 13', 'M22 2l-7 20-4-9-9-4z'],
  Search: ['M11 18a7 7 0 1 0 0-14 7 7 0 0 0 0 14z', 'M21 21l-5-5'],
  CircleMinus: ['M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z', 'M8 12h8'],
};
export type IconName = keyof typeof paths;

export function Icon({ name, size = 18, label, className }: { name: IconName; size?: 14 | 18 | 24; label?: string; className?: string }) {
  const cls = ['ic', size === 14 ? 'ic-s' : size === 24 ? 'ic-l' : '', className ?? ''].filter(Boolean).join(' ');
  const a11y = label ? { role: 'img', 'aria-label': label } : { 'aria-hidden': true as const };
  return (
    <svg className={cls} width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2}
      strokeLinecap="round" strokeLinejoin="round" focusable="false" {...a11y}>
      {paths[name].map((d) => <path key={d} d={d} />)}
    </svg>
  );
}
