// The pane's path: clickable crumbs, or a text field while the user types a path.
import { classNames } from '../../../components/classNames';
import { useTexts } from '../../../texts';
import { pathCrumbs, topPath } from './model';

export function PathBar(props: { path: string; isLocal: boolean; edit: string | null; onEdit: (text: string | null) => void; onGo: (path: string) => void }) {
  const { t } = useTexts();
  const { path, isLocal, edit, onEdit, onGo } = props;
  if (edit !== null) {
    return (
      <input
        className="path-field mono"
        autoFocus
        spellCheck={false}
        value={edit}
        onChange={(e) => onEdit(e.target.value)}
        onBlur={() => onEdit(null)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            const text = edit.trim();
            onGo(text === '' ? topPath(isLocal) : text);
          } else if (e.key === 'Escape') {
            e.preventDefault();
            e.stopPropagation();
            onEdit(null);
          }
        }}
      />
    );
  }
  const crumbs = pathCrumbs(path);
  return (
    <div className="path-bar" onClick={(e) => e.target === e.currentTarget && onEdit(path)}>
      {isLocal && path === '' ? (
        <span className="muted crumb-word" onClick={() => onEdit(path)}>{t.drives}</span>
      ) : (
        <div className="crumbs" onClick={(e) => e.target === e.currentTarget && onEdit(path)}>
          {crumbs.map((crumb, i) => (
            <span key={crumb.path} className="crumb-wrap">
              {i > 1 && <span className="crumb-sep muted">/</span>}
              <button type="button" className={classNames('crumb', i === crumbs.length - 1 && 'last')} title={crumb.path} onClick={() => onGo(crumb.path)}>
                {crumb.label}
              </button>
            </span>
          ))}
        </div>
      )}
    </div>
  );
}
