// Texts of the window itself, German and English: the same keys in the same order.

export const windowDe = {
  windowRestored: 'Das Fenster war abgestürzt und wurde wiederhergestellt.',
};

export const windowEn: typeof windowDe = {
  windowRestored: 'The window had crashed and was restored.',
};
