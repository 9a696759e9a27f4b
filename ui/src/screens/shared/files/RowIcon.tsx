// The icon of a row: folder or file, with the link variants.
import { File, FileSymlink, Folder, FolderSymlink } from 'lucide-react';
import type { Entry } from '../../../api/types';

export function RowIcon({ entry }: { entry: Pick<Entry, 'dir' | 'link'> }) {
  const Icon = entry.dir ? (entry.link ? FolderSymlink : Folder) : entry.link ? FileSymlink : File;
  return <Icon size={16} className={entry.dir ? 'row-icon dir' : 'row-icon'} aria-hidden="true" />;
}
