// The files screens: the file manager that server views mount, with its editor and transfer start.
import './files.css';

export { FileManager, type FileManagerProps, type FileSource } from './FileManager';
export { fileSources } from './sources';
