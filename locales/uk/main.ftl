not-found = 404
page-not-found = Сторінку не знайдено.
search = Пошук
post = Опублікувати
messaging = Повідомлення
profile = Профіль
language = Мова
notifications = Сповіщення
settings = Налаштування
language-description = Виберіть мову інтерфейсу
type-to-filter = Почніть вводити для фільтрації...
no-languages-match = Немає мов, що відповідають запиту
app-name = Zelvora
home-title = Головна
language-selector-title = Вибір мови
language-page-title = Мова
not-found-title = Сторінку не знайдено
authentication = Автентифікація
hobby-step-label = Хобі, з яким пов'язати ваш пост
hobby-step-custom-placeholder = Хобі для додавання
hobby-step-custom-error = Введіть назву хобі
hobby-step-custom-too-short =
    { $min ->
        [one] Назва хобі має містити щонайменше { $min } символ
        [few] Назва хобі має містити щонайменше { $min } символи
       *[many] Назва хобі має містити щонайменше { $min } символів
    }
hobby-step-cancel = Скасувати
hobby-step-search-placeholder = Почніть вводити, щоб знайти хобі...
hobby-step-nothing-found = Нічого не знайдено —
hobby-step-add-your-own = Додати своє
post-search-failed = Пошук не вдався: сервер недоступний.
post-search-retry = Повторити
hobby-step-remove-hobby = Прибрати хобі
hobby-step-next = Далі
describe-step-title-label = Заголовок
describe-step-title-placeholder = наприклад, Шукаю компанію для походів на вихідних
describe-step-title-error = Будь ласка, введіть заголовок для вашого посту
describe-step-title-too-short =
    { $min ->
        [one] Заголовок має містити щонайменше { $min } символ
        [few] Заголовок має містити щонайменше { $min } символи
       *[many] Заголовок має містити щонайменше { $min } символів
    }
describe-step-desc-label = Опис
describe-step-desc-placeholder = Опишіть, що ви шукаєте — час, рівень досвіду, що робить це цікавим...
describe-step-desc-error = Будь ласка, додайте опис
describe-step-desc-too-short =
    { $min ->
        [one] Опис має містити щонайменше { $min } символ
        [few] Опис має містити щонайменше { $min } символи
       *[many] Опис має містити щонайменше { $min } символів
    }
describe-step-series-label = Продовжити серію
describe-step-series-help = · прив'яжіть цей пост до одного з ваших попередніх постів
describe-step-parent-label = Батьківський пост
describe-step-parent-placeholder = Знайдіть свій пост, щоб прив'язати його як батьківський...
describe-step-parent-search-placeholder = Пошук за заголовком...
describe-step-parent-min-chars = Введіть мінімум 2 символи для пошуку серед ваших постів
describe-step-parent-empty = Відповідних постів немає
describe-step-parent-error = Будь ласка, виберіть батьківський пост
describe-step-post-type-label = Тип посту
describe-step-post-type-error = Будь ласка, виберіть тип посту
describe-step-tags-label = Прикріпити теги
describe-step-tags-optional = необов'язково
describe-step-tags-placeholder = Введіть текст, щоб знайти або створити тег, натисніть Enter, щоб додати
describe-step-tags-add-placeholder = Додати ще тег...
describe-step-tags-create = Створити новий тег
describe-step-tags-remove = Прибрати тег { $tag }
describe-step-tags-help = Теги допомагають іншим знайти ваш пост. Виберіть з наявних тегів цього хобі або придумайте нові.
describe-step-previous = Назад
describe-step-next = Далі
location-step-map-stub = Карта завантажується...
location-step-click-to-place = Натисніть на карту, щоб позначити місце допису
location-step-description = Натисніть на карту або введіть адресу нижче, щоб вказати або змінити місцезнаходження
location-step-use-current = Поточна
location-step-input-placeholder = Введіть адресу
location-step-address-label = Адреса
location-step-suggestion-count =
    { $count ->
        [one] { $count } варіант
        [few] { $count } варіанти
       *[many] { $count } варіантів
    }
location-step-zoom-in = Наблизити
location-step-zoom-out = Віддалити
location-step-previous = Назад
location-step-next = Далі
image-step-drop-here = Перетягніть зображення сюди
image-step-drag-n-drop = Перетягніть зображення або натисніть для вибору
image-step-file-types = PNG, JPG або WebP — макс. 5 МБ
image-step-optional = Необов'язково: можна опублікувати без зображення
image-step-cropped-preview-alt = Попередній перегляд обрізаного зображення
image-step-crop-applied = Обрізання застосовано
image-step-adjust-crop = Змінити обрізання
image-step-preview-alt = Попередній перегляд
image-step-aspect-ratio = 16:9
image-step-instructions = Перетягуйте, щоб зсунути, тягніть за кути, щоб змінити розмір — співвідношення 16:9 зафіксовано
image-step-apply-crop = Застосувати обрізання
image-step-remove-image = Видалити зображення
image-step-crop-box = Область обрізання: стрілки зсувають її, Page Up і Page Down змінюють розмір
image-step-crop-box-value = ширина { $width }%, { $left }% від лівого краю, { $top }% від верхнього краю
image-step-previous = Назад
image-step-submit = Надіслати
image-step-login-and-submit = Увійти й надіслати
image-step-submitting = Надсилання...
image-step-sending = Надсилання зображення: { $percent } %
image-step-still-sending = Ще надсилається: сервер поки не відповів.
image-step-stop-waiting = Не чекати
image-step-stopped-waiting = Ви перестали чекати. Надішліть знову, коли зв'язок повернеться: уже надіслана публікація не піде двічі.
post-creation-step-1-title = Додайте пост, щоб знайти zelvora поруч із вами
post-creation-step-1-description = Виберіть відповідне хобі та додайте опис. Коли все буде готово, ваша пропозиція з'явиться в результатах пошуку, і інші зможуть написати вам про неї.
post-creation-step-2-title = Що ви шукаєте?
post-creation-step-2-description = Дайте посту зрозумілий заголовок і опишіть, що ви шукаєте. Уточніть час, рівень досвіду та що робить це цікавим.
post-creation-step-3-title = Додайте місцезнаходження
post-creation-step-3-description = Місцезнаходження використовуватиметься в пошуку. Ваше точне місцезнаходження не буде показано на сайті.
post-creation-step-4-title = Прикріпіть зображення
post-creation-step-4-description = За бажанням додайте фото, щоб ваш пост вирізнявся. Цей крок необов'язковий — можна надіслати без зображення.
post-creation-step-counter = Крок { $current } / { $total }
post-confirmation-title = Пост надіслано на перевірку
post-confirmation-description = Ми надішлемо вам сповіщення, коли він пройде модерацію й буде опублікований.
post-confirmation-pending-badge = На перевірці
post-confirmation-view-search = Перейти до пошуку
post-confirmation-create-another = Створити ще один пост
post-confirmation-profile = Мій профіль
post-confirmation-already-sent = Цей пост уже було надіслано; повторно нічого не надіслано.
post-draft-moved = В іншій вкладці цього браузера розпочато новий пост, тому цю чернетку тут більше не можна зберегти. Перезавантажте сторінку, щоб продовжити пост із тієї вкладки.
post-draft-expired = Термін дії цієї чернетки минув, і зберегти її знову не вдалося. Усе, що ви ввели, збережено: спробуйте ще раз.
post-draft-no-describe = Цей пост ще не має опису, тому його не можна надіслати. Поверніться до кроку 2 «Що ви шукаєте?» і заповніть його.
post-draft-no-location = Цей пост ще не має місцезнаходження, тому його не можна надіслати. Поверніться до кроку 3 «Додайте місцезнаходження» і виберіть його.
summary-hobby = Хобі
summary-post-type = Тип посту
summary-continues = Продовжує
summary-title = Заголовок
summary-description = Опис
summary-tags = Теги
summary-location = Місце
summary-image = Зображення
summary-image-attached = Прикріплено
summary-your-post-so-far = Ваш допис на цей момент
