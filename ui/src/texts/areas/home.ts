// Texts of the home screens, German and English: the same keys in the same order.

export const homeDe = {};

export const homeEn: typeof homeDe = {};
