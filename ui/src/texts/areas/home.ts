// Texts of the home screens, German and English: the same keys in the same order.

export const homeDe = {
  languageDe: 'Deutsch',
  languageEn: 'English',
  slots: (n: number) => `${n} Slots`,
};

export const homeEn: typeof homeDe = {
  languageDe: 'Deutsch',
  languageEn: 'English',
  slots: (n: number) => `${n} Slots`,
};
