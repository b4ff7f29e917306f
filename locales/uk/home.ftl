welcome-home = Ласкаво просимо!
