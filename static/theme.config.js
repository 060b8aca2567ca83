// Theme of the page ("Thème Zelto Flight"): colour names and font families of the style library.
tailwind.config = {
  darkMode: 'class',
  theme: {
    extend: {
      colors: {
        panel: '#212B35',
        hairline: '#37424E',
        accent: { 400: '#7EC4E8', 500: '#4FA8D8', 600: '#3387B8', 950: '#16303F' },
        caution: { 400: '#F6BD5C', 500: '#E8A33D', 950: '#3A2A10' },
      },
      fontFamily: {
        display: ['"Space Grotesk"', 'sans-serif'],
        body: ['Inter', 'sans-serif'],
        mono: ['"JetBrains Mono"', 'monospace'],
      },
    },
  },
};
