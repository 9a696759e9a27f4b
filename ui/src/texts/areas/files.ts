// Texts of the files screens, German and English: the same keys in the same order.

export const filesDe = {
  saveShortcut: 'Strg+S',
  deleteKey: 'Entf',
};

export const filesEn: typeof filesDe = {
  saveShortcut: 'Ctrl+S',
  deleteKey: 'Del',
};
